#pragma once
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/described.hpp"

// Records that other programs and other parts of this one also write: each
// record is a struct whose members are listed once (BOOST_DESCRIBE_STRUCT),
// and that list drives both reading and writing. Every listed member is a
// std::optional: present in the JSON or not. The struct also has
//   nlohmann::json extra;  // not listed
// which keeps, as they were read, the members the struct does not list and
// listed ones whose value is null or of another type. So a record read and
// written again comes back unchanged, whoever added to it, and code that
// reads a member sees a value only when it has the type it expects.
//
// Written records are plain nlohmann::json objects: keys in ascending order.
namespace corvantis::record {

using Json = nlohmann::json;

template <class T>
concept Record = boost::describe::has_describe_members<T>::value && requires(T t) {
  { t.extra } -> std::same_as<Json&>;
};

template <Record T>
std::optional<T> from_json(const Json& j);
template <Record T>
Json to_json(const T& rec);

// One value into a member's type; false when it does not fit (then out is
// left as it was).
template <class T>
bool take(const Json& v, T& out) {
  if constexpr (described::is_optional<T>::value) {
    // A null counts as absent: it stays in `extra` to be written back.
    if (v.is_null()) return false;
    typename T::value_type inner{};
    if (!take(v, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out = static_cast<std::int64_t>(u);
      return true;
    }
    if (!v.is_number_integer()) return false;
    out = v.get<std::int64_t>();
    return true;
  } else {
    static_assert(Record<T>, "a member type record.hpp can read");
    auto rec = from_json<T>(v);
    if (!rec) return false;
    out = std::move(*rec);
    return true;
  }
}

template <class T>
Json put(const T& v) {
  if constexpr (Record<T>)
    return to_json(v);
  else
    return Json(v);
}

// Calls f(name, member) for every listed member, in listed order.
template <class T, class F>
requires Record<std::remove_const_t<T>>
void each(T& rec, F&& f) {
  using Members = boost::describe::describe_members<std::remove_const_t<T>, boost::describe::mod_public>;
  static_assert(described::lists_every_member<std::remove_const_t<T>, 1>(),
                "a member of the record besides `extra` is missing from its BOOST_DESCRIBE_STRUCT list");
  boost::mp11::mp_for_each<Members>([&](auto d) {
    static_assert(described::is_optional<std::remove_cvref_t<decltype(rec.*d.pointer)>>::value,
                  "every listed member of a record is optional");
    f(std::string_view(d.name), rec.*d.pointer);
  });
}

// Sets a member from a JSON value as a reader would: a value of the
// member's type goes into the member, anything else into `extra` under the
// member's name. A key the record does not list goes into `extra`.
template <Record T>
void set(T& rec, std::string_view key, const Json& v) {
  bool listed = false;
  each(rec, [&](std::string_view name, auto& m) {
    if (listed || name != key) return;
    listed = true;
    m.reset();
    if (take(v, m)) {
      if (rec.extra.is_object()) rec.extra.erase(std::string(key));
    } else
      rec.extra[std::string(key)] = v;
  });
  if (!listed) rec.extra[std::string(key)] = v;
}

// The same for a member named by pointer, so the compiler checks the name.
template <Record T, class M>
void set(T& rec, M T::*member, const Json& v) {
  bool listed = false;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(d.pointer)>, M T::*>)
      if (d.pointer == member) {
        listed = true;
        set(rec, std::string_view(d.name), v);
      }
  });
  // A member left out of the list would silently never be set.
  if (!listed) throw std::logic_error("record::set: the member is not listed");
}

// A member as it is written: its value, what `extra` keeps under its name,
// or null when it is absent.
template <Record T, class M>
Json raw(const T& rec, M T::*member) {
  Json out;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    if constexpr (std::is_same_v<std::remove_cv_t<decltype(d.pointer)>, M T::*>) {
      if (d.pointer != member) return;
      if (const auto& m = rec.*member) {
        out = put(*m);
      } else if (rec.extra.is_object()) {
        if (auto it = rec.extra.find(std::string(d.name)); it != rec.extra.end()) out = *it;
      }
    }
  });
  return out;
}

// The record of a JSON object; none for any other value.
template <Record T>
std::optional<T> from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  T rec{};
  rec.extra = j;
  each(rec, [&](std::string_view name, auto& m) {
    auto it = rec.extra.find(std::string(name));
    if (it != rec.extra.end() && take(*it, m)) rec.extra.erase(it);
  });
  return rec;
}

// The record's object: `extra`, then every member that has a value.
template <Record T>
Json to_json(const T& rec) {
  Json out = rec.extra.is_object() ? rec.extra : Json::object();
  each(rec, [&](std::string_view name, const auto& m) {
    if (m) out[std::string(name)] = put(*m);
  });
  return out;
}

}  // namespace corvantis::record
