#include "replay/hub_core.hpp"

#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "app/hub_link.hpp"
#include "base/gofmt.hpp"
#include "tesselkit/tessel/tessel.hpp"

namespace replay {

base::Result<nlohmann::json> AskHubCore(const std::string& endpoint,
                                        std::chrono::milliseconds wait) {
  boost::asio::io_context loop;
  tesselkit::tessel::Options options;
  // The request's time-out runs from the moment it is asked, through the connect sequence:
  // a hub core that cannot be reached ends it as one that does not answer.
  options.request_timeout = wait;
  tesselkit::tessel::TesselClient client(loop, endpoint, options);
  std::optional<base::Result<tesselkit::model::TesselMsg>> answer;
  client.GetInfrastructure(app::kHubComponents,
                           [&](base::Result<tesselkit::model::TesselMsg> reply) {
                             answer = std::move(reply);
                             client.Stop();
                             loop.stop();
                           });
  loop.run();
  if (!answer) return base::Error::New("the hub core client stopped without an answer");
  if (!answer->ok()) {
    if (answer->error().Is(tesselkit::tessel::errRequestTimeout)) {
      return base::Errorf("it did not answer \"get\" within %d ms: %w", wait.count(),
                          answer->error());
    }
    return answer->error();
  }
  const std::string& param = (*answer)->Msg.Data.ParamRaw.Text;
  nlohmann::json hub = nlohmann::json::parse(param, nullptr, false);
  if (!hub.is_object()) return base::Error::New("the answer holds no hub data");
  return hub;
}

}  // namespace replay
