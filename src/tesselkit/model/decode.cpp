// The two-stage decoding of hub core frames: the message rule and the parameter rule.

#include <cstdio>
#include <string>

#include "base/json_decode.hpp"
#include "base/json_text.hpp"
#include "logging/logger.hpp"
#include "tesselkit/model/model.hpp"

namespace tesselkit::model {
namespace {

// Frames nested deeper than this are refused. Copying, printing and writing the untyped values
// of a record recurse once per level on fixed-size thread stacks; real hub data nests a handful
// of levels.
constexpr std::size_t kMaxDepth = 1000;

// The text of the member of `object` (parsed from `object_text`) that fills field `name`.
std::string_view PickText(const Json& object, std::string_view object_text, std::string_view name) {
  std::optional<std::string> key = json_decode::PickKey(object, name);
  if (!key) return {};
  return json_text::MemberText(object_text, *key).value_or(std::string_view());
}

// Keeps "param" and "changes" of the message's "data" exactly as they were written.
void KeepRawParams(const Json& msg, std::string_view msg_text, model::Data& data) {
  std::optional<std::string> data_key = json_decode::PickKey(msg, "data");
  if (!data_key) return;
  const Json& data_value = msg.at(*data_key);
  if (!data_value.is_object()) return;
  const std::string_view data_text =
      json_text::MemberText(msg_text, *data_key).value_or(std::string_view());
  data.ParamRaw.Text = std::string(PickText(data_value, data_text, "param"));
  data.ChangesRaw.Text = std::string(PickText(data_value, data_text, "changes"));
}

// One object decoded from raw text, stored as a list of that one object.
template <typename T>
base::Error DecodeOne(std::string_view text, std::vector<T>& into) {
  T item;
  if (base::Error err = json_decode::DecodeText(text, item)) return err;
  into = {std::move(item)};
  return {};
}

// The message rule.
base::Error DecodeMsg(const Json& value, std::string_view text, Msg& out) {
  Msg msg;
  if (json_decode::Decode(value, msg)) {
    // A value of the wrong type anywhere outside the parameters: the message is taken as
    // empty, and that is not a failure of the frame.
    out = Msg{};
    return {};
  }
  if (value.is_object()) KeepRawParams(value, text, msg.Data);
  if (msg.Type == "request") {
    MsgRequest request;
    if (!json_decode::Decode(value, request)) msg.Request = std::move(request.Data);
  }
  out = std::move(msg);
  return out.UnmarshalDataParam();
}

}  // namespace

base::Error Msg::UnmarshalDataParam() {
  Data.Param = model::Param{};
  const std::string_view raw = Data.ParamRaw.Text;
  if (Type != "notify") {
    if (base::Error err = json_decode::DecodeText(raw, Data.Param)) {
      Data.Param = model::Param{};
      logging::Errorf("UnmarshallJSON param err: %v", err);
    }
    return {};
  }
  // A notification describes the one object that changed.
  const std::string& component = Data.Component;
  if (component == "hub") {
    base::Error err = json_decode::DecodeText(raw, Data.Param);
    if (err) {
      // Standard output, not the log: that is where the hub's other software reports it.
      const std::string line = "Unmarshal Error  " + err.text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    return err;
  }
  if (component == "area") return DecodeOne(raw, Data.Param.Area);
  if (component == "room") return DecodeOne(raw, Data.Param.Room);
  if (component == "shortcut") return DecodeOne(raw, Data.Param.Shortcut);
  if (component == "house") {
    model::House house;
    if (base::Error err = json_decode::DecodeText(raw, house)) return err;
    Data.Param.House = std::move(house);
    return {};
  }
  if (component == "device") {
    model::Device device;
    if (base::Error err = json_decode::DecodeText(raw, device)) return err;
    if (base::Error err = json_decode::DecodeText(Data.ChangesRaw.Text, device.Changes)) {
      // The device is kept all the same, with whatever part of the change set was read.
      logging::Errorf("[tess] Error unmarshaling device changes err: %v", err);
    }
    Data.Param.Device = {std::move(device)};
    return {};
  }
  return {};
}

base::Error UnmarshalTesselMsg(std::string_view frame, TesselMsg& out) {
  if (frame.size() >= 3 && frame.substr(0, 3) == "\xEF\xBB\xBF") {
    // The parser would skip a byte order mark; the hub's other software refuses it.
    return base::Error::New("invalid character 'ï' looking for beginning of value");
  }
  if (json_text::NestingDepth(frame) > kMaxDepth) {
    return base::Error::New("exceeded max depth");
  }
  base::Result<Json> doc = json_decode::Parse(frame);
  if (!doc) return doc.error();
  // "ver" through the field table ("msg" is left out of it); null leaves the frame empty.
  base::Error ver_err = json_decode::Decode(*doc, out);
  if (!doc->is_object()) return ver_err;
  base::Error msg_err;
  if (std::optional<std::string> key = json_decode::PickKey(*doc, "msg")) {
    const std::string_view text = json_text::MemberText(frame, *key).value_or(std::string_view());
    msg_err = DecodeMsg(doc->at(*key), text, out.Msg);
  }
  return ver_err ? ver_err : msg_err;
}

}  // namespace tesselkit::model
