#pragma once
#include <array>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/core.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The program's own records (its files, its replies, the bodies of its
// routes): each is a struct whose members are listed once with
// BOOST_DESCRIBE_STRUCT, in the order the record is read and written. That
// list drives the strict reader (json_read) and the writer here, so a field
// is named in one place. Whatever differs from one field to another is said
// beside the struct, in one table:
//
//   static constexpr std::array field_rules{described::Field{"folder", described::opt | described::omit_null},
//                                      described::Field{"team", described::opt | described::omit_empty}};
//
// A member not in the table is required when read and always written (an
// empty std::optional as null). Written objects keep the listed order
// (nlohmann::ordered_json) unless the struct declares
// `static constexpr bool sorted_keys = true;` (nlohmann::json, keys in
// ascending order). Records that other programs also write, whose unknown
// members must be kept, use core/record.hpp instead.
namespace corvantis::described {

enum Rule : unsigned {
  required = 0,
  opt = 1,         // read: the key may be absent (the member keeps its default; null is absent for std::optional)
  omit_null = 2,   // write: left out when the std::optional holds nothing, instead of null
  omit_empty = 4,  // write: left out when the container is empty
};
constexpr Rule operator|(Rule a, Rule b) {
  return static_cast<Rule>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

struct Field {
  std::string_view member;
  Rule rules = required;
  const char* key = nullptr;  // the JSON key, when it is not the member's name
};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
constexpr bool sorted = requires {
  requires T::sorted_keys;
};
template <class T>
using Json = std::conditional_t<sorted<T>, nlohmann::json, nlohmann::ordered_json>;

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <class T>
constexpr Field field_of(std::string_view member) {
  if constexpr (requires { T::field_rules; })
    for (const auto& f : T::field_rules)
      if (f.member == member) return f;
  return Field{member};
}

// Every entry of a record's table names one of its listed members.
template <class T>
consteval bool table_matches() {
  if constexpr (requires { T::field_rules; }) {
    for (const auto& f : T::field_rules) {
      bool listed = false;
      boost::mp11::mp_for_each<Members<T>>([&](auto d) { listed = listed || std::string_view(d.name) == f.member; });
      if (!listed) return false;
    }
  }
  return true;
}

// Every member of the struct is listed, but for the `unlisted` ones a kind
// of record keeps outside its list by design: a member left out of the
// description would compile and silently never be read or written. Only a
// plain aggregate can be counted this way; the program's records are.
template <class T, std::size_t unlisted = 0>
consteval bool lists_every_member() {
  if constexpr (std::is_aggregate_v<T>)
    return boost::pfr::tuple_size_v<T> == boost::mp11::mp_size<Members<T>>::value + unlisted;
  return true;
}

// Calls f(key, rules, member) for every listed member, in listed order.
template <class T, class F>
requires Described<std::remove_const_t<T>>
void each(T& rec, F&& f) {
  using R = std::remove_const_t<T>;
  static_assert(table_matches<R>(), "a field rule names a member the description does not list");
  static_assert(lists_every_member<R>(), "a member of the record is missing from its BOOST_DESCRIBE_STRUCT list");
  boost::mp11::mp_for_each<Members<R>>([&](auto d) {
    constexpr Field rule = field_of<R>(decltype(d)::name);
    f(rule.key ? rule.key : decltype(d)::name, rule.rules, rec.*d.pointer);
  });
}

// Member types the derived readers and writers treat apart; json_read and
// core/record ask the same question through these.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// An instant to the second, as records and replies give times: RFC 3339 in
// UTC ("2026-01-02T03:04:05Z").
std::string utc_text(std::chrono::sys_seconds t);

template <Described T>
Json<T> to_json(const T& rec);

// One member's value inside an object of type J.
template <class J, class V>
J value(const V& v) {
  if constexpr (Described<V>) {
    if constexpr (std::is_same_v<Json<V>, J>)
      return to_json(v);
    else
      return J::parse(to_json(v).dump());
  } else if constexpr (is_optional<V>::value) {
    return v ? value<J>(*v) : J();
  } else if constexpr (is_vector<V>::value) {
    J out = J::array();
    for (const auto& item : v) out.push_back(value<J>(item));
    return out;
  } else if constexpr (std::is_same_v<V, std::chrono::sys_seconds>) {
    return J(utc_text(v));
  } else if constexpr ((std::is_same_v<V, nlohmann::json> ||
                        std::is_same_v<V, nlohmann::ordered_json>)&&!std::is_same_v<V, J>) {
    return J::parse(v.dump());
  } else {
    return J(v);
  }
}

// The record's object: every listed member under its key, in listed order
// (or sorted, see above), less those its rules leave out.
template <Described T>
Json<T> to_json(const T& rec) {
  using J = Json<T>;
  J out = J::object();
  each(rec, [&](const char* key, Rule rules, const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (is_optional<M>::value)
      if ((rules & omit_null) && !m) return;
    if constexpr (requires { m.empty(); })
      if ((rules & omit_empty) && m.empty()) return;
    out[key] = value<J>(m);
  });
  return out;
}

}  // namespace corvantis::described
