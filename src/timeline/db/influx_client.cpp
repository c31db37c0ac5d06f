/*
 * Holds the shared refused-write error and finds an answer's first error text, returned as a view
 * into that `Response`.
 */
#include "timeline/db/influx_client.hpp"

namespace timeline::db {

const base::Error errRefused = base::Error::New("refused by the server");

std::string_view ResponseError(const Response& response) {
  if (!response.error.empty()) return response.error;
  for (const StatementResult& r : response.results) {
    if (!r.error.empty()) return r.error;
  }
  return {};
}

}  // namespace timeline::db
