#include "timeline/db/influx.hpp"

#include <chrono>
#include <cstdio>

#include "logging/logger.hpp"
#include "timeline/db/influx_http.hpp"

namespace timeline::db {
namespace {

constexpr std::string_view kCreateDatabase = "CREATE DATABASE timeline";
constexpr std::string_view kCreateRetentionPolicy =
    "CREATE RETENTION POLICY \"timeline-retention\" ON \"timeline\" DURATION 30d REPLICATION 1 "
    "DEFAULT";
constexpr std::string_view kAlterRetentionPolicy =
    "ALTER RETENTION POLICY \"timeline-retention\" ON \"timeline\" DURATION 30d REPLICATION 1 "
    "DEFAULT";
constexpr std::string_view kDropDatabase = "DROP DATABASE timeline";

std::string Escape(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == quote) out += '\\';
    out += c;
  }
  return out;
}

// The three places an error can come from: the request, the answer, the first failed statement.
base::Result<std::vector<StatementResult>> Results(base::Result<Response> answer) {
  if (!answer.ok()) return answer.error();
  if (!answer->error.empty()) return base::Error::New(answer->error);
  for (const StatementResult& r : answer->results) {
    if (!r.error.empty()) return base::Error::New(r.error);
  }
  return std::move(answer->results);
}

}  // namespace

Influx::Influx(config::InfluxDbSettings settings)
    : Influx(std::move(settings), std::make_unique<HttpClientFactory>()) {}

Influx::Influx(config::InfluxDbSettings settings, std::unique_ptr<ClientFactory> clients,
               base::Clock& clock)
    : settings_(std::move(settings)), clients_(std::move(clients)), clock_(clock) {}

base::Result<std::unique_ptr<InfluxClient>> Influx::NewClient() {
  return clients_->New(ClientConfig{settings_.DbAddr, settings_.DbUser, settings_.DbPass});
}

void Influx::createDb() {
  // With authentication on, the server refuses every statement from an anonymous client, inside
  // a normal answer: the configured user is the one that can create what the timeline needs.
  auto client = NewClient();
  if (!client.ok()) {
    logging::Errorf("<InfluxDb> Error creating InfluxDB Client: %v", client.error());
    return;
  }
  struct Step {
    const char* log;
    std::string_view statement;
  };
  static constexpr Step kSteps[] = {
      {"<InfluxDb> Create database", kCreateDatabase},
      {"<InfluxDb> Create retention policy", kCreateRetentionPolicy},
      {"<InfluxDb> Update retention policy [TODO: remove]", kAlterRetentionPolicy},
  };
  for (const Step& step : kSteps) {
    logging::Infof(step.log);
    // Errors inside the answer (a policy that exists with other settings) are not a reason to
    // stop: the ALTER that follows brings such a policy to 30 days.
    auto answer = (*client)->Query(step.statement, "", "");
    if (!answer.ok()) {
      logging::Errorf("<InfluxDb> %v", answer.error());
      return;
    }
    // Seen, not fatal: a user without the right to create is the operator's to mend, and a
    // policy that exists with other settings is refused here and mended by the ALTER.
    if (std::string_view refused = ResponseError(*answer); !refused.empty()) {
      logging::Warnf("<InfluxDb> %s", refused);
    }
  }
}

base::Error Influx::deleteDB() {
  auto client = NewClient();
  if (!client.ok()) return client.error();
  logging::Infof("<InfluxDb>  Delete database");
  return (*client)->Query(kDropDatabase, "", "").error();
}

base::Error Influx::ResetDB() {
  base::Error err = deleteDB();
  if (!err) createDb();
  return err;
}

base::Result<std::vector<StatementResult>> Influx::Query(std::string_view statement) {
  auto client = NewClient();
  if (!client.ok()) return client.error();
  return Results((*client)->Query(statement, settings_.DbName, ""));
}

Time Influx::Now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.WallNow());
}

base::Error Influx::WriteLines(std::string lines) {
  auto client = NewClient();
  if (!client.ok()) return base::Error::Wrap(client.error().text(), errRefused);
  return (*client)->WriteLines(settings_.DbName, "", "ns", std::move(lines));
}

base::Error Influx::DeletePoint(std::string_view measurement, Time time,
                                std::string_view event_id) {
  auto client = NewClient();
  if (!client.ok()) return client.error();
  std::string statement = DeletePointStatement(measurement, time, event_id);
  return Results((*client)->Query(statement, settings_.DbName, "ms")).error();
}

std::string FormatRFC3339Nano(Time t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, n);
  if (long long frac = hms.subseconds().count(); frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", frac);
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string DeletePointStatement(std::string_view measurement, Time time,
                                 std::string_view event_id) {
  return gofmt::Sprintf("DELETE FROM \"%s\" WHERE time = '%s' AND \"event_id\" = '%s'",
                        Escape(measurement, '"'), FormatRFC3339Nano(time), Escape(event_id, '\''));
}

}  // namespace timeline::db
