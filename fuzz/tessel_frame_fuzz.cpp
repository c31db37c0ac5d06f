// Hub core frames: both decoding stages, the second stage again, the text forms and the
// request encoding of whatever was read.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/gofmt.hpp"
#include "logging/logger.hpp"
#include "support/null_sink.hpp"
#include "tesselkit/model/model.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testsupport::SilenceLogs(logging::Level::kTrace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  tesselkit::model::TesselMsg msg;
  base::Error err = tesselkit::model::UnmarshalTesselMsg(frame, msg);

  // The second stage is repeatable: the same raw text gives the same parameters.
  const tesselkit::model::Param first = msg.Msg.Data.Param;
  base::Error again = msg.Msg.UnmarshalDataParam();
  if (!err && (again || !(msg.Msg.Data.Param == first))) __builtin_trap();

  (void)gofmt::Sprintf("%v %+v %T", msg, msg, msg);

  tesselkit::model::TesselMsgRequest request;
  request.Ver = msg.Ver;
  request.Msg.Type = msg.Msg.Type;
  request.Msg.Data = msg.Msg.Request;
  auto text = tesselkit::model::Marshal(request);
  if (text) {
    // What was written reads back as a frame.
    tesselkit::model::TesselMsg back;
    (void)tesselkit::model::UnmarshalTesselMsg(*text, back);
  }
  return 0;
}
