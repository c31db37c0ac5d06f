/*
 * Turns a failure into a bus message through `NewMessage`, which stamps the version, local
 * creation time and a new UID; the report carries no tags.
 */
#include "korakit/error_report.hpp"

#include <optional>
#include <utility>

namespace korakit {

KoraMessage GenErrorReport(std::string text, const base::Error& err, std::string src,
                           std::string service) {
  Props props;
  props.emplace("src", std::move(src));
  if (err) props.emplace("msg", err.text());
  return NewMessage("evt.error.report", std::move(service), "string", Value(std::move(text)),
                    std::move(props), std::nullopt);
}

}  // namespace korakit
