#include "web/page_state.hpp"

#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "core/json_fast.hpp"
#include "core/json_read.hpp"
#include "core/json_scan.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "core/store.hpp"
#include "core/util.hpp"

namespace corvantis::page_state {
namespace {

// The least length that a value's compact form can have: escapes, number
// forms and spaces only ever lengthen it. The text was checked, so the walk
// meets no error it must describe; on any it gives up (nullopt).
std::optional<std::size_t> least_size(simdjson::ondemand::value v) {
  simdjson::ondemand::json_type type;
  if (v.type().get(type)) return std::nullopt;
  switch (type) {
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array items;
      if (v.get_array().get(items)) return std::nullopt;
      std::size_t size = 2, count = 0;
      for (auto item : items) {
        simdjson::ondemand::value element;
        if (item.get(element)) return std::nullopt;
        auto n = least_size(element);
        if (!n) return std::nullopt;
        size += *n + (count++ ? 1 : 0);
      }
      return size;
    }
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object members;
      if (v.get_object().get(members)) return std::nullopt;
      std::size_t size = 2, count = 0;
      for (auto field : members) {
        std::string_view key;
        simdjson::ondemand::value member;
        if (field.unescaped_key().get(key) || field.value().get(member)) return std::nullopt;
        auto n = least_size(member);
        if (!n) return std::nullopt;
        size += key.size() + 3 + *n + (count++ ? 1 : 0);
      }
      return size;
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      if (v.get_string().get(text)) return std::nullopt;
      return text.size() + 2;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b)) return std::nullopt;
      return b ? 4 : 5;
    }
    case simdjson::ondemand::json_type::null:
      return 4;
    case simdjson::ondemand::json_type::number:
      return 1;
  }
  return std::nullopt;
}

// What a body of the plain shape ({"ws": text, "values": {…}}, or the two as
// an array) asks without building its values: the workspace, and the least
// length that the stored values add to the file (a null removes its key and
// adds nothing). nullopt for any other shape, which the full reading answers.
struct Outline {
  std::string ws;
  std::size_t least = 0;
};

std::optional<std::size_t> least_added(simdjson::ondemand::value values) {
  simdjson::ondemand::object members;
  if (values.get_object().get(members)) return std::nullopt;
  std::size_t size = 0;
  for (auto field : members) {
    std::string_view key;
    simdjson::ondemand::value member;
    if (field.unescaped_key().get(key) || field.value().get(member)) return std::nullopt;
    bool null = false;
    if (member.is_null().get(null)) return std::nullopt;
    if (null) continue;
    auto n = least_size(member);
    if (!n) return std::nullopt;
    size += key.size() + 3 + *n;
  }
  return size;
}

// The same outline in one forward pass that keeps nothing per value: a body
// of many small values is judged without an index of its tokens. Gives up on
// what it does not read (escaped names, another shape); the walk above then
// answers.
class OutlineScan {
 public:
  Outline out;
  bool ws = false, values = false;

  bool open(bool object) {
    Role role = Role::top;
    if (frames_.size() == 1) {
      role = next_role();
      // The workspace is a string, the values an object, and an array form
      // has two elements.
      if (role == Role::ws || (role == Role::values && !object) || role == Role::extra) return false;
    } else if (frames_.size() > 1) {
      role = Role::plain;
    }
    frames_.push_back(Frame{object, role});
    return true;
  }
  bool close(bool) {
    const auto f = frames_.back();
    frames_.pop_back();
    if (frames_.empty()) return true;
    if (frames_.size() == 1) {
      values = values || f.role == Role::values;
      return next_top();
    }
    return done(f.size, false);
  }
  bool key(std::string_view k) {
    frames_.back().key = k;
    return true;
  }
  bool string(std::string_view raw, std::size_t bytes, bool escaped) {
    if (frames_.size() == 1 && next_role() == Role::ws) {
      if (escaped) return false;
      out.ws = std::string(raw);
      ws = true;
      return next_top();
    }
    return done(bytes + 2, false);
  }
  bool number(std::string_view) { return done(1, false); }
  bool literal(char first) { return done(first == 'f' ? 5 : 4, first == 'n'); }

 private:
  // top: the body; ws, values: its two parts; other: a member of no
  // interest; extra: a third element of the array form; plain: anything
  // inside the values.
  enum class Role { top, ws, values, other, extra, plain };
  struct Frame {
    bool object;
    Role role;
    std::string_view key{};
    std::size_t count = 0;
    std::size_t size = 2;
  };

  // What the next value in the body's top level stands for.
  Role next_role() const {
    const auto& top = frames_.front();
    if (top.object) return top.key == "ws" ? Role::ws : top.key == "values" ? Role::values : Role::other;
    return top.count == 0 ? Role::ws : top.count == 1 ? Role::values : Role::extra;
  }

  bool next_top() {
    ++frames_.front().count;
    return true;
  }

  // A value of `least` bytes at the least ended in the innermost level.
  bool done(std::size_t least, bool null) {
    auto& f = frames_.back();
    if (f.role == Role::top) {
      const auto role = next_role();
      return role == Role::other && next_top();
    }
    if (f.role == Role::values) {
      // A null removes its key and adds nothing.
      if (!null) out.least += f.key.size() + 3 + least;
      return true;
    }
    f.size += least + (f.count++ ? 1 : 0) + (f.object ? f.key.size() + 3 : 0);
    return true;
  }

  std::vector<Frame> frames_;
};

std::optional<Outline> outline_scan(const std::string& text) {
  OutlineScan scan;
  if (!json_scan::scan(text, scan) || !scan.ws || !scan.values) return std::nullopt;
  return std::move(scan.out);
}

std::optional<Outline> outline(const std::string& text) {
  if (auto o = outline_scan(text)) return o;
  simdjson::padded_string copy;
  const auto padded = json_fast::padded(text, copy);
  json_fast::Lease parser(text.size());
  simdjson::ondemand::document doc;
  simdjson::ondemand::json_type type;
  if (parser->iterate(padded).get(doc) || doc.type().get(type)) return std::nullopt;
  Outline out;
  bool ws = false, values = false;
  auto take_ws = [&](simdjson::ondemand::value v) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out.ws = std::string(s);
    return ws = true;
  };
  auto take_values = [&](simdjson::ondemand::value v) {
    auto n = least_added(v);
    if (!n) return false;
    out.least = *n;
    return values = true;
  };
  if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object members;
    if (doc.get_object().get(members)) return std::nullopt;
    for (auto field : members) {
      std::string_view key;
      simdjson::ondemand::value member;
      if (field.unescaped_key().get(key) || field.value().get(member)) return std::nullopt;
      if (key == "ws" && !take_ws(member)) return std::nullopt;
      if (key == "values" && !take_values(member)) return std::nullopt;
    }
  } else if (type == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array items;
    if (doc.get_array().get(items)) return std::nullopt;
    std::size_t i = 0;
    for (auto item : items) {
      simdjson::ondemand::value element;
      if (item.get(element)) return std::nullopt;
      if (i == 0 && !take_ws(element)) return std::nullopt;
      if (i == 1 && !take_values(element)) return std::nullopt;
      if (++i > 2) return std::nullopt;
    }
  }
  if (!ws || !values) return std::nullopt;
  return out;
}

// The page state's read, change and write, done under the file's lock: a
// damaged file is set aside (kept) and the state starts afresh; one that
// cannot be read at all is left alone, since the write would wipe every
// other workspace's state. `least` is what the values add to the file at the
// least; past the limit they need not be merged.
http::Reply apply(const UiPut& put, std::size_t least) {
  const auto path = ui_path();
  std::lock_guard lock(files::guard(path));
  auto pages = files::read_cache<Pages>(path);
  if (!pages) return http::err500(pages.error());
  if (least > kMaxBytes) return http::bad("page state is over 1 MB");
  auto& entry = (*pages)[put.ws];
  if (!entry.is_object()) entry = nlohmann::json::object();
  for (const auto& [key, value] : put.values) {
    if (value.is_null())
      entry.erase(key);
    else
      entry[key] = value;
  }
  const auto text = util::dump(nlohmann::json(*pages));
  if (text.size() > kMaxBytes) return http::bad("page state is over 1 MB");
  if (auto w = store::write_atomic(path, text); !w) return http::err500(w.error());
  return http::ok();
}

}  // namespace

std::optional<std::string> read_body(const nlohmann::json& j, UiPut& out) {
  if (!j.is_array()) return json_read::convert(j, out);
  if (j.size() != 2) return "invalid length " + std::to_string(j.size()) + ", expected struct UiPut with 2 elements";
  if (auto e = json_read::convert(j[0], out.ws)) return "[0]: " + *e;
  if (auto e = json_read::convert(j[1], out.values)) return "[1]: " + *e;
  return std::nullopt;
}

std::filesystem::path ui_path() {
  return util::data_dir() / "ui.json";
}

runtime::task<http::Reply> get_ui(http::Request&) {
  co_return co_await runtime::blocking([]() -> http::Reply {
    auto state = settings::load_state();
    if (!state) return http::reply(state.error());
    const auto path = ui_path();
    const auto file = files::read_json<nlohmann::json>(path);
    auto data = nlohmann::json::object();
    if (file.is_object())
      if (auto it = file.find(state->active); it != file.end()) data = *it;
    struct stat st {};
    const bool fresh = ::stat(path.c_str(), &st) != 0;
    return http::Reply::json(nlohmann::json{{"ws", state->active}, {"data", data}, {"fresh", fresh}});
  });
}

runtime::task<http::Reply> put_ui(http::Request& req) {
  // A body whose values alone pass the file's limit is answered without
  // building them: a large body of small values costs many times its size
  // as a document.
  UiPut put;
  std::size_t least = 0;
  if (auto o = outline(req.body); o && o->least > kMaxBytes) {
    put.ws = std::move(o->ws);
    least = o->least;
  } else {
    auto parsed = json_read::parse(req.body, true);
    if (!parsed) co_return http::err500(parsed.error().message);
    if (auto e = read_body(*parsed, put))
      co_return http::Reply::text(422, "Failed to deserialize the JSON body into the target type: " + *e);
  }
  // The job borrows `put` from this frame, which outlives it: g++ 12 copies a
  // lambda handed to a coroutine byte for byte, which breaks owned short
  // strings and maps.
  co_return co_await runtime::blocking([&put, least]() -> http::Reply {
    auto state = settings::load_state();
    if (!state) return http::reply(state.error());
    const auto& ws = state->workspaces;
    if (std::none_of(ws.begin(), ws.end(), [&](const auto& w) { return w.id == put.ws; }))
      return http::bad("unknown workspace");
    return apply(put, least);
  });
}

}  // namespace corvantis::page_state
