// amber-kite-replay: runs the service's notification engine over a recorded bus capture, in the
// capture's own time, and says what became of each message. See the README's "Why was I
// notified?" section.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_decode.hpp"
#include "config/config.hpp"
#include "logging/line_formatter.hpp"
#include "logging/logger.hpp"
#include "replay/capture.hpp"
#include "replay/hub_core.hpp"
#include "replay/replayer.hpp"

namespace {

constexpr const char* kUsage =
    "usage: amber-kite-replay --config FILE (--hub FILE | --hub-core [ENDPOINT]) [--stable]\n"
    "                         [--set KEY=VALUE]... [--device ID] [--log LEVEL] CAPTURE\n"
    "  --config FILE     the service's configuration file\n"
    "  --hub FILE        the hub data: the hub core's answer to \"get\", keyed by component\n"
    "  --hub-core [ENDPOINT]\n"
    "                    ask the hub core for the hub data instead, at ENDPOINT (HOST:PORT)\n"
    "                    or else at the configuration's TesselEndpoint\n"
    "  --stable          leave each report's \"uid\" and \"ctime\" out\n"
    "  --set KEY=VALUE   change one configuration value first, e.g.\n"
    "                    --set TemperatureThreshold.High=28 (VALUE is JSON, else a string)\n"
    "  --device ID       write only the lines of the hub device ID\n"
    "  --log LEVEL       the service's log lines to standard error from LEVEL on (warning)\n"
    "  CAPTURE           mosquitto_sub -v -F '%U %t %p' (or '%U %t %x') output; - for\n"
    "                    standard input\n"
    "One JSON line per message on standard output; the decisions' summary on standard error.\n";

// The command line as given. Parse returns it only when the configuration, the capture and exactly
// one source of hub data are named.
struct Args {
  std::string config;
  std::string hub;
  bool hub_core = false;
  std::string hub_core_endpoint;  // empty: the configuration's
  bool stable = false;
  // In the order given, which is the order they are applied in.
  std::vector<std::string> sets;
  // Unset means no restriction to one device.
  std::optional<std::int32_t> device;
  std::string log = "warning";
  std::string capture;
};

// "HOST:PORT" (the host may be "[v6]"): the word after --hub-core is its endpoint only when it
// reads as one, so that "--hub-core capture.txt" still names the capture.
bool IsEndpoint(std::string_view word) {
  // The last colon is the one before the port, so an address in brackets such as "[::1]:1234" is
  // split in the right place.
  const std::size_t colon = word.rfind(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == word.size()) return false;
  // A slash marks a path: "dumps/a:1" is a capture file, not an endpoint.
  if (word.find('/') != std::string_view::npos) return false;
  const std::string_view port = word.substr(colon + 1);
  return port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Gives nothing for an unknown option, a missing value or an incomplete combination; main answers
// all of these with the usage text.
std::optional<Args> Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances `i`, so the loop does not see the value again as an argument of its own. The next
    // word is taken whatever it looks like: "--set --stable" makes "--stable" the setting.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--stable") {
      a.stable = true;
    } else if (arg == "--hub-core" || arg.starts_with("--hub-core=")) {
      a.hub_core = true;
      if (arg != "--hub-core") {
        // The form with "=" is taken as it stands, without IsEndpoint, since here the word cannot
        // be the capture.
        a.hub_core_endpoint = arg.substr(arg.find('=') + 1);
        if (a.hub_core_endpoint.empty()) return std::nullopt;
      } else if (i + 1 < argc && IsEndpoint(argv[i + 1])) {
        a.hub_core_endpoint = argv[++i];
      }
    } else if (arg == "--config" || arg == "--hub" || arg == "--set" || arg == "--device" ||
               arg == "--log") {
      if (!(v = value())) return std::nullopt;
      if (arg == "--config") a.config = v;
      if (arg == "--hub") a.hub = v;
      if (arg == "--set") a.sets.emplace_back(v);
      if (arg == "--log") a.log = v;
      if (arg == "--device") {
        std::int32_t id = 0;
        std::istringstream in(v);
        // Reading must use up the whole word: "12" is accepted, while "12x" leaves a character
        // behind and is refused, as is a number too large for 32 bits.
        if (!(in >> id) || !in.eof()) return std::nullopt;
        a.device = id;
      }
    } else if (a.capture.empty() && (arg == "-" || !arg.starts_with("-"))) {
      // A second plain word finds the capture already set and falls through to the refusal below.
      a.capture = arg;
    } else {
      return std::nullopt;
    }
  }
  // The hub data comes from one place: a file or the hub core.
  if (a.config.empty() || a.hub.empty() != a.hub_core || a.capture.empty()) return std::nullopt;
  // The comparison of the two hub sources lets through exactly one: with both, false != true
  // refuses, and with neither, true != false does.
  return a;
}

// `what` names the document in the error text. The error is printed here, so the caller has only
// to stop.
std::optional<nlohmann::json> ReadJson(const std::string& path, const char* what) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "amber-kite-replay: cannot read the " << what << " " << path << "\n";
    return std::nullopt;
  }
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw. Any
  // valid JSON passes, not just an object.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    std::cerr << "amber-kite-replay: the " << what << " " << path << " is not JSON\n";
    return std::nullopt;
  }
  return j;
}

// Sends the engine's log lines to standard error, which keeps them out of the JSON lines.
class StderrSink final : public logging::Sink {
 public:
  void Emit(const logging::Entry& entry) override { std::cerr << formatter_.Format(entry); }

 private:
  logging::LineFormatter formatter_;
};

}  // namespace

// Returns 2 for a wrong command line, log level or --set, and 1 when an input, the hub core or the
// output cannot be used. A finished replay returns 0, even if capture lines were skipped.
int main(int argc, char** argv) {
  auto args = Parse(argc, argv);
  if (!args) {
    std::cerr << kUsage;
    return 2;
  }
  auto level = logging::ParseLevel(args->log);
  if (!level) {
    std::cerr << "amber-kite-replay: unknown log level " << args->log << "\n" << kUsage;
    return 2;
  }
  // Installed before the configuration is read, so that the steps that follow already log to the
  // chosen place and level.
  logging::SetSink(std::make_unique<StderrSink>(), *level);

  auto config_doc = ReadJson(args->config, "configuration");
  if (!config_doc) return 1;
  // Settings change the JSON document before it is decoded, so a value from the command line goes
  // through the same decoding as one from the file.
  for (const std::string& set : args->sets) {
    if (base::Error err = replay::ApplySetting(*config_doc, set)) {
      std::cerr << "amber-kite-replay: --set " << err.text() << "\n";
      return 2;
    }
  }
  config::AppConfig config;
  if (base::Error err = json_decode::DecodeText(config_doc->dump(), config)) {
    std::cerr << "amber-kite-replay: the configuration does not decode: " << err.text() << "\n";
    return 1;
  }
  std::optional<nlohmann::json> hub;
  if (args->hub_core) {
    // On the hub itself nothing writes the hub data to a file: it is asked for, as the service
    // asks for it at start, and kept in memory only.
    const std::string endpoint =
        args->hub_core_endpoint.empty() ? config.TesselEndpoint : args->hub_core_endpoint;
    if (endpoint.empty()) {
      std::cerr << "amber-kite-replay: --hub-core: no endpoint given and the configuration has "
                   "no TesselEndpoint\n";
      return 1;
    }
    auto answer = replay::AskHubCore(endpoint);
    if (!answer.ok()) {
      std::cerr << "amber-kite-replay: no hub data from the hub core at " << endpoint << ": "
                << answer.error().text() << "\n";
      return 1;
    }
    // Both branches return on failure, so `hub` holds a value when it is dereferenced below.
    hub = std::move(*answer);
  } else {
    hub = ReadJson(args->hub, "hub data");
    if (!hub) return 1;
  }

  // Declared outside the condition because `capture` may refer to it until the end of main. With
  // "-" it is never opened.
  std::ifstream file;
  if (args->capture != "-") {
    file.open(args->capture);
    if (!file) {
      std::cerr << "amber-kite-replay: cannot read the capture " << args->capture << "\n";
      return 1;
    }
  }
  std::istream& capture = args->capture == "-" ? std::cin : file;

  // Standard output carries the JSON lines alone: what a library writes there goes to
  // standard error instead.
  std::FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  // The duplicate of standard output must be made before this redirection; the other way round,
  // `out` would lead to standard error as well.
  if (out == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::cerr << "amber-kite-replay: cannot set up standard output\n";
    return 1;
  }
  // Copies the FILE pointer, and adds the line break that the replayer's line is written with.
  auto write = [out](std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
  };

  auto replayer =
      replay::Replayer::New(config, *hub, replay::ReplayOptions{args->stable, args->device}, write);
  if (!replayer.ok()) {
    std::cerr << "amber-kite-replay: " << replayer.error().text() << "\n";
    return 1;
  }
  std::uint64_t malformed = 0;
  // Messages are replayed as they are read, one at a time. A malformed line is named and counted,
  // and the replay goes on with the next.
  replay::ReadCapture(
      capture, [&](replay::CaptureLine line) { (*replayer)->Take(line); },
      [&](std::size_t number, const base::Error& err) {
        std::cerr << "amber-kite-replay: capture line " << number << " skipped: " << err.text()
                  << "\n";
        ++malformed;
      });
  // Flushed before the summary, so that on a shared terminal the last JSON lines do not appear
  // after it.
  std::fflush(out);

  auto row = [](std::string words, const std::string& n) {
    // Pads the label to 42 characters so the counts line up. A longer label is kept whole and
    // still gets one space: 50 characters become 51.
    words.resize(std::max<std::size_t>(words.size() + 1, 42), ' ');
    std::cerr << words << n << "\n";
  };
  std::cerr << "\n";
  row("decision", "messages");
  for (const auto& [words, n] : (*replayer)->Counts()) row(words, std::to_string(n));
  // Kept apart from the decisions, because these lines never reached the replayer and are not in
  // its counts.
  if (malformed > 0) row("(malformed capture lines)", std::to_string(malformed));
  return 0;
}
