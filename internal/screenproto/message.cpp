#include "internal/screenproto/message.h"

#include <algorithm>
#include <utility>

#include "internal/base/json_write.h"
#include "internal/screenproto/table.h"

namespace velmora::screenproto {
namespace {

std::uint32_t ReadLength(std::span<const std::uint8_t> head) {
  return (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
         (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
}

base::Result<void> ReadPicture(std::span<const std::uint8_t> payload, FieldMap& fields) {
  if (payload.size() < 10) return base::Fail(violation(kValue));
  const std::uint8_t flags = payload[8];
  if (flags > 1) return base::Fail(violation(kVideoFlags));
  std::uint64_t timestamp = 0;
  for (std::size_t i = 0; i < 8; ++i) timestamp = (timestamp << 8) | payload[i];
  if (timestamp > kMaxTimestamp) return base::Fail(violation(kTimestamp));
  fields.emplace("timestamp_us", static_cast<std::int64_t>(timestamp));
  fields.emplace("key", flags == 1);
  return {};
}

// The checked members as field values.
FieldMap ToFields(const msgSpec& row, const json::Value& object) {
  FieldMap fields;
  for (const json::Value::Member& member : object.Members()) {
    const auto spec = std::find_if(row.fields.begin(), row.fields.end(),
                                   [&](const field& f) { return f.name == member.key; });
    switch (spec->kind) {
      case FieldKind::kInteger:
        fields.emplace(member.key, *member.value.ToInt64());
        break;
      case FieldKind::kBoolean:
        fields.emplace(member.key, member.value.AsBool());
        break;
      default:
        fields.emplace(member.key, member.value.AsString());
        break;
    }
  }
  return fields;
}

template <typename T>
const T* FieldAs(const FieldMap& fields, std::string_view name) {
  const auto it = fields.find(name);
  return it == fields.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

std::optional<std::int64_t> Message::Int(std::string_view name) const {
  const auto* v = FieldAs<std::int64_t>(Fields, name);
  return v != nullptr ? std::optional(*v) : std::nullopt;
}

std::optional<bool> Message::Bool(std::string_view name) const {
  const auto* v = FieldAs<bool>(Fields, name);
  return v != nullptr ? std::optional(*v) : std::nullopt;
}

const std::string* Message::Text(std::string_view name) const {
  return FieldAs<std::string>(Fields, name);
}

bool operator==(const Message& a, const Message& b) {
  const auto da = a.Data();
  const auto db = b.Data();
  return a.Name == b.Name && a.Fields == b.Fields &&
         std::equal(da.begin(), da.end(), db.begin(), db.end());
}

Decoder::Decoder(Kind kind, Sender from) : kind_(kind), from_(from) {}

bool Decoder::screenSide() const {
  return kind_ == Kind::kHelper ? from_ == Sender::kHelper : from_ == Sender::kDevice;
}

base::Result<std::optional<Message>> Decoder::Push(Bytes frame) {
  if (frame.size() < kHeadSize) return base::Fail(violation(kBadLength));
  const std::uint8_t code = frame[0];
  if (open_ && code != kChunkCode) return base::Fail(violation(kChunkOrder));
  const msgSpec* row = rowByCode(kind_, code);
  if (code == kChunkCode) {
    if (!row->sentBy(from_)) return base::Fail(violation(kWrongSender));
  } else {
    if (row == nullptr) return base::Fail(violation(kUnknownType));
    if (!row->sentBy(from_)) return base::Fail(violation(kWrongSender));
    if (kind_ == Kind::kDirect && row->name == "signal") {
      return base::Fail(violation(kWrongCarrier));
    }
  }
  const std::uint32_t length = ReadLength(frame);
  if (length > kMaxPayload) return base::Fail(violation(kOversize));
  if (frame.size() != kHeadSize + length) return base::Fail(violation(kBadLength));
  if (code == kChunkCode) return chunk(std::span<const std::uint8_t>(frame).subspan(kHeadSize));
  auto message = complete(*row, std::move(frame), kHeadSize);
  if (!message) return base::Fail(std::move(message.error()));
  return std::optional<Message>(std::move(*message));
}

base::Result<std::optional<Message>> Decoder::chunk(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return base::Fail(violation(kBadLength));
  const std::uint8_t last = payload[0];
  if (last > 1) return base::Fail(violation(kChunkFlags));
  if (payload.size() == 1) return base::Fail(violation(kBadLength));
  const auto piece = payload.subspan(1);
  open_ = true;
  buf_.insert(buf_.end(), piece.begin(), piece.end());
  if (need_ < 0 && buf_.size() >= kHeadSize) {
    if (buf_[0] != binaryCode(kind_)) return base::Fail(violation(kChunkType));
    const std::uint32_t length = ReadLength(buf_);
    if (length > kMaxInnerLength) return base::Fail(violation(kOversize));
    need_ = static_cast<std::int64_t>(kHeadSize + length);
    buf_.reserve(static_cast<std::size_t>(need_));
  }
  if (need_ >= 0 && buf_.size() > static_cast<std::size_t>(need_)) {
    return base::Fail(violation(kChunkOverflow));
  }
  if (last == 1) {
    if (need_ < 0 || buf_.size() != static_cast<std::size_t>(need_)) {
      return base::Fail(violation(kBadLength));
    }
    open_ = false;
    need_ = -1;
    Bytes inner = std::exchange(buf_, Bytes());
    const msgSpec* row = rowByCode(kind_, inner[0]);
    auto message = complete(*row, std::move(inner), kHeadSize);
    if (!message) return base::Fail(std::move(message.error()));
    return std::optional<Message>(std::move(*message));
  }
  if (piece.size() != kChunkPiece) return base::Fail(violation(kChunkSize));
  return std::optional<Message>();
}

base::Result<Message> Decoder::complete(const msgSpec& row, Bytes storage,
                                        std::size_t payload_offset) {
  Message message;
  message.Name = std::string(row.name);
  const auto payload = std::span<const std::uint8_t>(storage).subspan(payload_offset);
  std::optional<json::Value> object;
  if (row.binary) {
    if (auto read = ReadPicture(payload, message.Fields); !read) return base::Fail(read.error());
  } else {
    auto parsed = parseObject(payload);
    if (!parsed) return base::Fail(std::move(parsed.error()));
    if (auto checked = check(row, *parsed); !checked) return base::Fail(checked.error());
    object = std::move(*parsed);
  }

  if (ended_) return base::Fail(violation(kAfterEnded));
  const auto field_text = [&](std::string_view name) -> std::string_view {
    const json::Value* v = object ? object->Find(name) : nullptr;
    return v != nullptr ? std::string_view(v->AsString()) : std::string_view();
  };
  const bool state_ended =
      row.name == "state" && kind_ != Kind::kHelper && field_text("state") == "ended";
  if (row.hello) {
    if (hello_) return base::Fail(violation(kSecondHello));
    hello_ = true;
  } else if (!hello_ && !(state_ended && from_ == Sender::kDevice)) {
    return base::Fail(violation(kBeforeHello));
  }
  if (row.name == "clipboard" && screenSide() && state_ != "live") {
    return base::Fail(violation(kNotLive));
  }
  if (row.name == "signal") {
    const std::string_view kind = field_text("kind");
    if ((kind == "offer" && from_ == Sender::kDevice) ||
        (kind == "answer" && from_ == Sender::kViewer)) {
      return base::Fail(violation(kWrongSender));
    }
    if (kind == "candidate") {
      if (!candidateOK(field_text("data"))) return base::Fail(violation(kValue));
      if (++cands_ > 32) return base::Fail(violation(kLimit));
    }
  }
  if (row.name == "state" && screenSide()) state_ = std::string(field_text("state"));
  if (row.ended || state_ended) ended_ = true;

  if (row.binary) {
    message.storage = std::move(storage);
    message.data_offset = payload_offset + kPictureHead;
  } else {
    message.Fields = ToFields(row, *object);
  }
  return message;
}

base::Result<Bytes> Encode(Kind kind, Sender sender, std::string_view name,
                           const FieldMap& fields) {
  const msgSpec* row = rowByName(kind, sender, name);
  if (row == nullptr || row->binary || row->code == kChunkCode) {
    return base::Fail(violation(kWrongSender));
  }
  json::Writer writer({.indent = false, .escape = json::Escape::kMinimal, .sort_keys = false});
  writer.BeginObject();
  // The map's order is the ascending byte order of the keys.
  for (const auto& [key, value] : fields) {
    writer.Key(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            writer.Int(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            writer.Bool(v);
          } else {
            writer.String(v);
          }
        },
        value);
  }
  writer.EndObject();
  auto text = writer.Finish();
  if (!text) return base::Fail(std::move(text.error()));
  if (text->size() > kMaxPayload) return base::Fail(violation(kOversize));
  return frame(row->code,
               std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

}  // namespace velmora::screenproto
