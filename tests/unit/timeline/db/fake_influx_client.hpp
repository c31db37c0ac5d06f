/*
 * Replaces the InfluxDB connection with an in-memory one: the factory hands out clients that share
 * one scripted server, so a test keeps its own handle, sets errors and a query handler beforehand,
 * and reads what arrived afterwards. Queries and writes are recorded with their client's config
 * before the outcome is returned, so failed requests are on record too.
 */
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "timeline/db/influx_client.hpp"

namespace timeline::db::fakes {

/// What a fake client was asked to do.
struct Call {
  std::string op;  // "query" or "write"
  ClientConfig config;
  std::string statement;
  std::string database;
  std::string precision;
  BatchPoints batch;
};

/// A scripted InfluxDB for the store's unit tests: records every call, answers queries with
/// `on_query` (an empty answer when unset) and writes with `write_error`.
struct FakeServer {
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<ClientConfig> clients_built;
  base::Error new_error;
  base::Error write_error;
  std::function<base::Result<Response>(const Call&)> on_query;

  // Returns a copy made under the lock, so a test can iterate while another thread goes on
  // recording.
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Takes no lock itself because Calls() does and the mutex is not recursive. A write shows up
  // here as an empty string.
  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.statement);
    return out;
  }
};

class FakeClient final : public InfluxClient {
 public:
  FakeClient(std::shared_ptr<FakeServer> s, ClientConfig c)
      : server_(std::move(s)), config_(std::move(c)) {}

  base::Result<Response> Query(std::string_view statement, std::string_view database,
                               std::string_view precision) override {
    Call call{
        "query", config_, std::string(statement), std::string(database), std::string(precision),
        {}};
    std::function<base::Result<Response>(const Call&)> answer;
    {
      std::lock_guard lock(server_->mu);
      server_->calls.push_back(call);
      // The handler is copied under the lock but run after its release, so it may call Calls()
      // without deadlocking.
      answer = server_->on_query;
    }
    return answer ? answer(call) : base::Result<Response>(Response{});
  }

  base::Error Write(const BatchPoints& batch) override {
    std::lock_guard lock(server_->mu);
    server_->calls.push_back(Call{"write", config_, "", batch.database, batch.precision, batch});
    return server_->write_error;
  }

 private:
  std::shared_ptr<FakeServer> server_;
  ClientConfig config_;
};

class FakeClientFactory final : public ClientFactory {
 public:
  explicit FakeClientFactory(std::shared_ptr<FakeServer> s) : server_(std::move(s)) {}
  base::Result<std::unique_ptr<InfluxClient>> New(const ClientConfig& config) override {
    std::lock_guard lock(server_->mu);
    // A failed build returns before clients_built grows, so that list counts successful builds.
    if (server_->new_error) return server_->new_error;
    server_->clients_built.push_back(config);
    return std::unique_ptr<InfluxClient>(std::make_unique<FakeClient>(server_, config));
  }

 private:
  std::shared_ptr<FakeServer> server_;
};

}  // namespace timeline::db::fakes
