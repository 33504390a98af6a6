#include "ipc/reply.h"

#include <array>

namespace ipc {
namespace {

using nlohmann::json;

std::size_t total(const std::vector<error::Body>& bodies) {
  std::size_t sum = 0;
  for (const auto& b : bodies) sum += b.bytes().size();
  return sum;
}

std::string dump(const json& header) {
  // Keys come out sorted by their bytes because json objects are ordered maps; replacing bad
  // UTF-8 keeps a stray byte in some window title from costing the whole reply.
  return header.dump(-1, ' ', false, json::error_handler_t::replace);
}

json failure_header(std::uint64_t id, const error::Error& e, const std::vector<error::Body>& bodies) {
  json header = json::object();
  header["bodies"] = describe(bodies);
  header["error"] = error::to_json(e);
  header["id"] = id;
  return header;
}

// The members of a record that keep the person safe: without them an agent cannot hand back input
// still held or tell what ran. The observation is left out since it is what made the reply large.
std::unique_ptr<error::Record> safety_record(const error::Record& r) {
  auto kept = std::make_unique<error::Record>();
  kept->executed = r.executed;
  kept->delivered = r.delivered;
  kept->effects = r.effects;
  kept->epoch = r.epoch;
  kept->handled = r.handled;
  return kept;
}

bool non_negative(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The same members read back from a successful batch result, for a success that must become an
// error because of its size.
std::unique_ptr<error::Record> safety_record(const json& result) {
  if (!result.is_object()) return nullptr;
  bool any = false;
  auto kept = std::make_unique<error::Record>();
  if (auto it = result.find("executed"); it != result.end() && non_negative(*it)) {
    kept->executed = it->get<std::size_t>();
    any = true;
  }
  if (auto it = result.find("epoch"); it != result.end() && non_negative(*it)) {
    kept->epoch = it->get<std::uint64_t>();
    any = true;
  }
  if (auto it = result.find("handled"); it != result.end()) {
    kept->handled = *it;
    any = true;
  }
  if (auto it = result.find("effects"); it != result.end() && it->is_array()) {
    for (const auto& line : *it) {
      if (line.is_string()) kept->effects.push_back(line.get<std::string>());
    }
    any = any || !kept->effects.empty();
  }
  if (!any) return nullptr;
  return kept;
}

// The replacement for a header over 1 MiB: `too_large` with the safety members when they fit,
// plain otherwise.
Encoded header_too_large(std::uint64_t id, std::unique_ptr<error::Record> kept) {
  error::Error e(error::Code::TooLarge, std::string(HEADER_TOO_LARGE));
  e.record = std::move(kept);
  std::string text = dump(failure_header(id, e, {}));
  if (text.size() > MAX_REPLY_HEADER) {
    e.record.reset();
    text = dump(failure_header(id, e, {}));
  }
  return Encoded{std::move(text), {}};
}

// The success header with the written members spliced into the result in key order: the same
// bytes as dumping the result with those members parsed in.
std::string dump_spliced(std::uint64_t id, const std::vector<error::Body>& bodies, const json& result,
                         const std::map<std::string, std::string>& written) {
  std::size_t room = 1024;
  for (const auto& [key, text] : written) room += key.size() + text.size() + 4;
  std::string out;
  out.reserve(room);
  out += "{\"bodies\":";
  out += dump(describe(bodies));
  out += ",\"id\":";
  out += std::to_string(id);
  out += ",\"result\":{";
  bool first = true;
  const auto member = [&](const std::string& key) {
    if (!first) out.push_back(',');
    first = false;
    out += dump(json(key));
    out.push_back(':');
  };
  auto w = written.begin();
  const auto* members = result.is_object() ? &result.get_ref<const json::object_t&>() : nullptr;
  if (members) {
    for (const auto& [key, value] : *members) {
      for (; w != written.end() && w->first < key; ++w) {
        member(w->first);
        out += w->second;
      }
      if (w != written.end() && w->first == key) continue;  // the written text wins
      member(key);
      out += dump(value);
    }
  }
  for (; w != written.end(); ++w) {
    member(w->first);
    out += w->second;
  }
  out += "}}";
  return out;
}

}  // namespace

json whole_result(Reply reply) {
  json result = std::move(reply.result);
  if (reply.written.empty()) return result;
  if (!result.is_object()) result = json::object();
  for (auto& [key, text] : reply.written) result[key] = json::parse(text, nullptr, false);
  return result;
}

json describe(const std::vector<error::Body>& bodies) {
  json out = json::array();
  for (const auto& b : bodies) out.push_back(json{{"length", b.bytes().size()}, {"role", b.role}});
  return out;
}

Encoded encode_reply(std::uint64_t id, Result<Reply> result, std::string_view method) {
  if (result) {
    Reply& reply = *result;
    auto kept = [&](const json& r) { return method == BATCH_METHOD ? safety_record(r) : nullptr; };
    if (total(reply.bodies) > MAX_REPLY_BODIES) {
      error::Error e(error::Code::TooLarge, std::string(BODIES_TOO_LARGE));
      e.record = kept(reply.result);
      return Encoded{dump(failure_header(id, e, {})), {}};
    }
    if (!reply.written.empty()) {
      std::string text = dump_spliced(id, reply.bodies, reply.result, reply.written);
      if (text.size() > MAX_REPLY_HEADER) return header_too_large(id, kept(whole_result(std::move(reply))));
      return Encoded{std::move(text), std::move(reply.bodies)};
    }
    json header = json::object();
    header["bodies"] = describe(reply.bodies);
    header["id"] = id;
    // Moved, not copied: an observation's tree is most of the reply.
    json& moved = header["result"] = std::move(reply.result);
    std::string text = dump(header);
    if (text.size() > MAX_REPLY_HEADER) return header_too_large(id, kept(moved));
    return Encoded{std::move(text), std::move(reply.bodies)};
  }

  error::Error& e = result.error();
  std::vector<error::Body> bodies;
  if (e.record) {
    bodies = std::move(e.record->bodies);
    e.record->bodies.clear();
    // Over the limit the bodies go, but the record stays: it may say that input is still held.
    if (total(bodies) > MAX_REPLY_BODIES) bodies.clear();
  }
  std::string text = dump(failure_header(id, e, bodies));
  if (text.size() > MAX_REPLY_HEADER) {
    return header_too_large(id, e.record ? safety_record(*e.record) : nullptr);
  }
  return Encoded{std::move(text), std::move(bodies)};
}

std::array<std::uint8_t, 4> length_prefix(std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

}  // namespace ipc
