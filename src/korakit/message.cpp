#include "korakit/message.hpp"

#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

#include "base/gofmt.hpp"
#include "base/json_decode.hpp"
#include "base/json_text.hpp"
#include "korakit/creation_time.hpp"
#include "korakit/uid.hpp"
#include "logging/logger.hpp"

namespace korakit {

const json_decode::Fields<Storage>& JsonFields(const Storage*) {
  static const auto fields = json_decode::Fields<Storage>("Storage")
                                 .Field("strategy", &Storage::Strategy)
                                 .Field("sub_value", &Storage::SubValue);
  return fields;
}

namespace {

using json_text::Kind;
using json_text::KindOf;

const base::Error errKeyNotFound = base::Error::New("Key path not found");

// The top-level keys the envelope reads.
enum class Key {
  kType,
  kServ,
  kValT,
  kVal,
  kUid,
  kCorid,
  kCtime,
  kRespTo,
  kSrc,
  kTopic,
  kVer,
  kProps,
  kStorage,
  kTags,
  kCount
};
constexpr std::string_view kKeyNames[] = {"type",  "serv",  "val_t",   "val", "uid",
                                          "corid", "ctime", "resp_to", "src", "topic",
                                          "ver",   "props", "storage", "tags"};
static_assert(std::size(kKeyNames) == static_cast<std::size_t>(Key::kCount));

// The top-level members of a payload, found by exact key; the first occurrence of a key wins.
// A payload that is not JSON has no members: every lookup fails with the reason.
class Envelope {
 public:
  explicit Envelope(std::string_view doc) {
    std::vector<json_text::Member> members;
    members.reserve(16);
    invalid_ = json_text::Validate(doc, &members, json_text::Utf8::kChecked);
    if (invalid_) return;
    for (const auto& m : members) {
      std::string_view name = m.key.substr(1, m.key.size() - 2);
      std::string unescaped;
      if (name.find('\\') != std::string_view::npos) {
        auto r = json_text::ReadString(m.key);
        if (!r) continue;
        unescaped = std::move(*r);
        name = unescaped;
      }
      for (std::size_t k = 0; k < std::size(kKeyNames); ++k) {
        if (kKeyNames[k] == name) {
          if (values_[k].data() == nullptr) values_[k] = m.value;
          break;
        }
      }
    }
  }

  /// The document holds ill-formed UTF-8 and was not read.
  bool IllFormedUtf8() const { return invalid_ == json_text::errIllFormedUtf8; }

  base::Result<std::string_view> Find(Key key) const {
    if (invalid_) return invalid_;
    std::string_view v = values_[static_cast<std::size_t>(key)];
    if (v.data() == nullptr) return errKeyNotFound;
    return v;
  }

  base::Result<std::string> String(Key key) const {
    auto v = Find(key);
    if (!v) return v.error();
    return json_text::ReadString(*v);
  }

 private:
  base::Error invalid_;
  std::string_view values_[std::size(kKeyNames)];  // a null data() marks an absent key
};

base::Result<std::int32_t> ReadInt32(std::string_view raw) {
  auto v = json_text::ReadInt(raw);
  if (!v) return v.error();
  if (*v < INT32_MIN || *v > INT32_MAX) return base::Errorf("integer out of range: %.100s", raw);
  return static_cast<std::int32_t>(*v);
}

// A map kind: the first member that does not read fails the whole value.
template <typename T, typename Read>
base::Result<Value> ReadMap(std::string_view raw, Read read, std::string_view warn_format) {
  if (KindOf(raw) != Kind::kObject) return base::Errorf("value is not an object: %.100s", raw);
  std::map<std::string, T> out;
  base::Error failed;
  json_text::ForEachMember(raw, [&](std::string_view key_token, std::string_view value) {
    auto key = json_text::ReadString(key_token);
    if (!key) {
      failed = key.error();
      return false;
    }
    auto v = read(value);
    if (!v) {
      failed = base::Errorf("member %q: %w", *key, v.error());
      return false;
    }
    out.insert_or_assign(std::move(*key), std::move(*v));
    return true;
  });
  if (failed) {
    logging::Warnf(warn_format, failed);
    return failed;
  }
  return Value(std::move(out));
}

// An array kind: an element that does not read is left out.
template <typename T, typename Read>
base::Result<Value> ReadArray(std::string_view raw, Read read, std::string_view warn_format) {
  if (KindOf(raw) != Kind::kArray) return base::Errorf("value is not an array: %.100s", raw);
  std::vector<T> out;
  int index = 0;
  json_text::ForEachElement(raw, [&](std::string_view value) {
    auto v = read(value);
    if (v) {
      out.push_back(std::move(*v));
    } else {
      logging::Warnf(warn_format, base::Errorf("element %d: %w", index, v.error()));
    }
    ++index;
    return true;
  });
  return Value(std::move(out));
}

template <typename R>
base::Result<Value> Lift(R r) {
  if (!r) return r.error();
  return Value(std::move(*r));
}

bool IsKnownKind(std::string_view kind) {
  for (std::string_view k :
       {kVTypeString, kVTypeInt, kVTypeFloat, kVTypeBool, kVTypeNull, kVTypeObject, kVTypeBinary,
        kVTypeIntMap, kVTypeStrMap, kVTypeBoolMap, kVTypeFloatMap, kVTypeIntArray, kVTypeStrArray,
        kVTypeBoolArray, kVTypeFloatArray}) {
    if (k == kind) return true;
  }
  return false;
}

// Reads "val" of a known kind other than "null" from its raw text.
base::Result<Value> ReadKnownValue(std::string_view kind, std::string_view raw,
                                   std::string& value_obj) {
  if (kind == kVTypeString) return Lift(json_text::ReadString(raw));
  if (kind == kVTypeInt) return Lift(json_text::ReadInt(raw));
  if (kind == kVTypeFloat) return Lift(json_text::ReadFloat(raw));
  if (kind == kVTypeBool) return Lift(json_text::ReadBool(raw));
  if (kind == kVTypeObject) {
    value_obj.assign(raw);
    return Value{};
  }
  if (kind == kVTypeBinary) return Lift(json_text::ReadString(raw));
  if (kind == kVTypeIntMap) {
    return ReadMap<std::int32_t>(raw, ReadInt32, "[korakit] Parse VTypeIntMap err: %v");
  }
  if (kind == kVTypeStrMap) {
    return ReadMap<std::string>(raw, json_text::ReadString, "[korakit] Parse VTypeStrMap err: %v");
  }
  if (kind == kVTypeBoolMap) {
    return ReadMap<bool>(raw, json_text::ReadBool, "[korakit] Parse VTypeBoolMap err: %v");
  }
  if (kind == kVTypeFloatMap) {
    return ReadMap<double>(raw, json_text::ReadFloat, "[korakit] Parse VTypeFloatMap err: %v");
  }
  if (kind == kVTypeIntArray) {
    return ReadArray<std::int32_t>(raw, ReadInt32, "[korakit] Parse VTypeIntArray err: %v");
  }
  if (kind == kVTypeStrArray) {
    return ReadArray<std::string>(raw, json_text::ReadString,
                                  "[korakit] Parse VTypeStrArray err: %v");
  }
  if (kind == kVTypeBoolArray) {
    return ReadArray<bool>(raw, json_text::ReadBool, "[korakit] Parse VTypeBoolArray err: %v");
  }
  return ReadArray<double>(raw, json_text::ReadFloat, "[korakit] Parse VTypeFloatArray err: %v");
}

base::Result<Value> ReadValue(const std::string& kind, const Envelope& env,
                              std::string& value_obj) {
  if (kind == kVTypeNull) return Value{};
  if (!IsKnownKind(kind)) return base::Error::New("Unknown value type");
  auto raw = env.Find(Key::kVal);
  base::Result<Value> v = raw ? ReadKnownValue(kind, *raw, value_obj) : raw.error();
  if (!v) {
    if (kind == kVTypeBinary) logging::Warnf("[korakit] GetString val err: %v", v.error());
    return base::Errorf("val=%s err: %w", kind, v.error());
  }
  return v;
}

// A string read where the decoding rules also take null, for the empty string.
std::optional<std::string> StringOrNull(std::string_view raw) {
  if (KindOf(raw) == Kind::kNull) return std::string();
  auto s = json_text::ReadString(raw);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// "props" and "tags" come with nearly every message, as a map or a list of strings; they are
// read from the validated text where they lie. Anything else that text may hold (another type,
// an escape that does not read, a duplicate key whose last value is the good one) goes to the
// general decoder, whose answer, value or error text, is the one the decoding rules give.
base::Error ReadStringMap(std::string_view raw, std::map<std::string, std::string>& out) {
  bool plain = KindOf(raw) == Kind::kObject;
  json_text::ForEachMember(raw, [&](std::string_view key_token, std::string_view value) {
    auto key = json_text::ReadString(key_token);
    auto text = key ? StringOrNull(value) : std::nullopt;
    plain = text.has_value() && out.try_emplace(std::move(*key), std::move(*text)).second;
    return plain;
  });
  if (plain) return {};
  out.clear();
  return json_decode::DecodeText(raw, out);
}

base::Error ReadStringList(std::string_view raw, std::vector<std::string>& out) {
  bool plain = KindOf(raw) == Kind::kArray;
  json_text::ForEachElement(raw, [&](std::string_view value) {
    auto text = StringOrNull(value);
    plain = text.has_value();
    if (plain) out.push_back(std::move(*text));
    return plain;
  });
  if (plain) return {};
  out.clear();
  return json_decode::DecodeText(raw, out);
}

// Looks up an optional member; absent and null both give nothing.
std::optional<std::string_view> Optional(const Envelope& env, Key key) {
  auto raw = env.Find(key);
  if (!raw || KindOf(*raw) == Kind::kNull) return std::nullopt;
  return *raw;
}

}  // namespace

KoraMessage NewMessage(std::string type, std::string service, std::string value_type,
                       korakit::Value value, std::optional<Props> props,
                       std::optional<korakit::Tags> tags, const KoraMessage* request) {
  KoraMessage m;
  m.Interface = std::move(type);
  m.Service = std::move(service);
  m.ValueType = std::move(value_type);
  m.Value = std::move(value);
  m.Properties = std::move(props);
  m.Tags = std::move(tags);
  m.Version = "1";
  m.CreationTime = LocalCreationTime(std::chrono::system_clock::now());
  m.UID = NewUID();
  if (request != nullptr) m.CorrelationID = request->UID;
  return m;
}

base::Result<KoraMessage> NewMessageFromBytes(std::string_view payload) {
  KoraMessage m;
  if (auto err = NewMessageFromBytes(payload, m)) return err;
  return m;
}

base::Error NewMessageFromBytes(std::string_view payload, KoraMessage& m) {
  // One stray byte in a device name must not cost the whole report: ill-formed UTF-8 is read
  // as U+FFFD, which is also what a re-serialized message then carries. The check runs inside
  // the envelope's one pass; only a payload that needs the repair is read a second time.
  Envelope env(payload);
  std::string repaired;
  if (env.IllFormedUtf8()) {
    repaired = json_text::ToValidUtf8(payload);
    env = Envelope(repaired);
  }

  struct Header {
    Key key;
    std::string KoraMessage::*member;
    std::string_view format;
    bool warn;
  };
  static const Header kHeaders[] = {
      {Key::kType, &KoraMessage::Interface, "[korakit] NewMessageFromBytes type err: %v", true},
      {Key::kServ, &KoraMessage::Service, "[korakit] NewMessageFromBytes serv err: %v", true},
      {Key::kValT, &KoraMessage::ValueType, "[korakit] NewMessageFromBytes val_t err: %v", true},
      {Key::kUid, &KoraMessage::UID, "[korakit] NewMessageFromBytes uid err: %v", false},
      {Key::kCorid, &KoraMessage::CorrelationID, "[korakit] NewMessageFromBytes coreid err: %v",
       false},
      {Key::kCtime, &KoraMessage::CreationTime, "[korakit] NewMessageFromBytes ctime err: %v",
       false},
      {Key::kRespTo, &KoraMessage::ResponseToTopic, "[korakit] NewMessageFromBytes resp_t err: %v",
       false},
      {Key::kSrc, &KoraMessage::Source, "[korakit] NewMessageFromBytes src err: %v", false},
      {Key::kTopic, &KoraMessage::Topic, "[korakit] NewMessageFromBytes topic err: %v", false},
      {Key::kVer, &KoraMessage::Version, "[korakit] NewMessageFromBytes ver err: %v", false},
  };
  for (const Header& h : kHeaders) {
    // Headers are plain strings nearly always: copied straight from the payload into the
    // message. Anything else (escapes, another kind, absent) reads through `ReadString`.
    if (auto raw = env.Find(h.key);
        raw && raw->size() >= 2 && raw->front() == '"' && KindOf(*raw) == Kind::kString) {
      const std::string_view body = raw->substr(1, raw->size() - 2);
      if (body.find('\\') == std::string_view::npos) {
        (m.*h.member).assign(body);
        continue;
      }
    }
    auto v = env.String(h.key);
    if (v) {
      m.*h.member = std::move(*v);
    } else if (h.warn) {
      logging::Warnf(h.format, v.error());
    } else {
      logging::Tracef(h.format, v.error());
    }
  }

  auto value = ReadValue(m.ValueType, env, m.ValueObj);
  if (!value) return value.error();
  m.Value = std::move(*value);

  // The optional members decode with the rules of every other input; their errors fail the
  // message as they are.
  if (auto raw = Optional(env, Key::kProps)) {
    std::map<std::string, std::string> props;
    if (auto err = ReadStringMap(*raw, props)) return err;
    m.Properties.emplace(std::make_move_iterator(props.begin()),
                         std::make_move_iterator(props.end()));
  }
  if (auto raw = Optional(env, Key::kStorage)) {
    Storage storage;
    if (auto err = json_decode::DecodeText(*raw, storage)) return err;
    m.Storage = std::move(storage);
  }
  if (auto raw = Optional(env, Key::kTags)) {
    Tags tags;
    if (auto err = ReadStringList(*raw, tags)) return err;
    m.Tags = std::move(tags);
  }
  return {};
}

}  // namespace korakit
