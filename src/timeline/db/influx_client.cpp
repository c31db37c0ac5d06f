#include "timeline/db/influx_client.hpp"

#include "timeline/db/line_protocol.hpp"

namespace timeline::db {

const base::Error errRefused = base::Error::New("refused by the server");

base::Error InfluxClient::Write(const BatchPoints& batch) {
  auto lines = EncodeBatch(batch);
  if (!lines.ok()) return base::Error::Wrap(lines.error().text(), errRefused);
  return WriteLines(batch.database, batch.retention_policy, batch.precision, std::move(*lines));
}

std::string_view ResponseError(const Response& response) {
  if (!response.error.empty()) return response.error;
  for (const StatementResult& r : response.results) {
    if (!r.error.empty()) return r.error;
  }
  return {};
}

}  // namespace timeline::db
