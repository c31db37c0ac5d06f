#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "timeline/db/influx_client.hpp"

namespace timeline::db::fakes {

/// A write as the fake read it back: where it went and its points.
struct WrittenBatch {
  std::string database;
  std::string precision;
  std::string retention_policy;
  std::vector<Point> points;
};

/// What a fake client was asked to do.
struct Call {
  std::string op;  // "query" or "write"
  ClientConfig config;
  std::string statement;
  std::string database;
  std::string precision;
  WrittenBatch batch;  // a write's points, read back from its lines
  std::string lines;   // a write's body as sent
};

/// `tags` as a written point carries them: the line protocol has no empty tag value, so an
/// empty tag is left out.
inline Tags OnTheWire(Tags tags) {
  std::erase_if(tags, [](const auto& kv) { return kv.second.empty(); });
  return tags;
}

/// Reads line-protocol text back into points, for what tests write (the encoder's escapes of
/// the measurement, keys, tag values and string fields, which may hold line feeds; "ns"
/// times). Stops at the first thing it cannot read; never throws.
inline std::vector<Point> DecodeLines(std::string_view s) {
  std::vector<Point> out;
  std::size_t i = 0;
  auto name = [&](std::string_view stops) {
    std::string v;
    while (i < s.size() && stops.find(s[i]) == std::string_view::npos) {
      if (s[i] == '\\' && i + 1 < s.size() &&
          std::string_view(",= ").find(s[i + 1]) != std::string_view::npos) {
        ++i;
      }
      v += s[i++];
    }
    return v;
  };
  auto number = [](std::string_view t, auto& v) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc{} && end == t.data() + t.size();
  };
  while (i < s.size()) {
    Point p;
    p.measurement = name(", \n");
    while (i < s.size() && s[i] == ',') {
      ++i;
      std::string key = name("=\n");
      if (i >= s.size() || s[i] != '=') return out;
      ++i;
      p.tags[key] = name(", \n");
    }
    if (i >= s.size() || s[i] != ' ') return out;
    do {
      ++i;
      std::string key = name("=\n");
      if (i + 1 >= s.size() || s[i] != '=') return out;
      ++i;
      if (s[i] == '"') {
        std::string v;
        for (++i; i < s.size() && s[i] != '"'; ++i) {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          v += s[i];
        }
        ++i;
        p.fields[key] = v;
        continue;
      }
      const std::string v = name(", \n");
      std::int64_t n = 0;
      double d = 0;
      if (v == "true" || v == "false") {
        p.fields[key] = v == "true";
      } else if (!v.empty() && v.back() == 'i' &&
                 number(std::string_view(v).substr(0, v.size() - 1), n)) {
        p.fields[key] = n;
      } else if (number(v, d)) {
        p.fields[key] = d;
      } else {
        return out;
      }
    } while (i < s.size() && s[i] == ',');
    if (i >= s.size() || s[i] != ' ') return out;
    ++i;
    const std::size_t end = std::min(s.find('\n', i), s.size());
    std::int64_t ns = 0;
    if (!number(s.substr(i, end - i), ns)) return out;
    p.time = Time(std::chrono::nanoseconds(ns));
    out.push_back(std::move(p));
    i = end + 1;
  }
  return out;
}

/// A scripted InfluxDB for the store's unit tests: records every call, answers queries with
/// `on_query` (an empty answer when unset) and writes with `write_error`.
struct FakeServer {
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<ClientConfig> clients_built;
  base::Error new_error;
  base::Error write_error;
  /// Answers writes instead of `write_error` when set.
  std::function<base::Error(const Call&)> on_write;
  std::function<base::Result<Response>(const Call&)> on_query;

  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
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
        {},      {}};
    std::function<base::Result<Response>(const Call&)> answer;
    {
      std::lock_guard lock(server_->mu);
      server_->calls.push_back(call);
      answer = server_->on_query;
    }
    return answer ? answer(call) : base::Result<Response>(Response{});
  }

  base::Error WriteLines(std::string_view database, std::string_view retention_policy,
                         std::string_view precision, std::string lines) override {
    WrittenBatch batch{std::string(database), std::string(precision), std::string(retention_policy),
                       DecodeLines(lines)};
    std::function<base::Error(const Call&)> answer;
    Call call{"write",          config_,         "", batch.database, batch.precision,
              std::move(batch), std::move(lines)};
    {
      std::lock_guard lock(server_->mu);
      server_->calls.push_back(call);
      answer = server_->on_write;
      if (!answer) return server_->write_error;
    }
    return answer(call);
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
    if (server_->new_error) return server_->new_error;
    server_->clients_built.push_back(config);
    return std::unique_ptr<InfluxClient>(std::make_unique<FakeClient>(server_, config));
  }

 private:
  std::shared_ptr<FakeServer> server_;
};

}  // namespace timeline::db::fakes
