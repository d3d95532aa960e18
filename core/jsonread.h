#pragma once
// Internal to the relay client: reading the relay's JSON answers into records.
// Unknown keys are ignored, a missing key or a null leaves the field as it is,
// and a value of the wrong type is an error naming the field.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"

namespace core::jsonread {

using json = nlohmann::json;

// The parser's message without nlohmann's "[json.exception.…] " tag.
inline std::string parserMessage(const char* what) {
  std::string_view w(what);
  if (!w.empty() && w.front() == '[') {
    auto end = w.find("] ");
    if (end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

// The whole body as one JSON document; trailing data is an error.
inline base::Result<json> parse(base::ByteView body) {
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return base::fail(base::Error(parserMessage(e.what())));
  }
}

inline std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}

class Reader {
 public:
  // `record` names the record in error texts ("InboxMessage"). A null document
  // reads as an empty object.
  Reader(const json& v, std::string_view record) : record_(record) {
    if (v.is_object()) obj_ = &v;
    else if (!v.is_null())
      err_ = base::errorf("json: cannot unmarshal %s into %s", describe(v), record_);
  }

  void get(const char* key, std::string& out) {
    if (const json* v = field(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else mismatch(key, *v, "string");
    }
  }

  void get(const char* key, std::int64_t& out) {
    if (const json* v = field(key)) {
      if (v->is_number_integer() && !v->is_number_unsigned()) out = v->get<std::int64_t>();
      else if (v->is_number_unsigned() &&
               v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        out = static_cast<std::int64_t>(v->get<std::uint64_t>());
      else mismatch(key, *v, "int64");
    }
  }

  void get(const char* key, bool& out) {
    if (const json* v = field(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else mismatch(key, *v, "bool");
    }
  }

  void get(const char* key, std::optional<double>& out) {
    const json* v = present(key);
    if (!v) return;
    if (v->is_null()) out.reset();
    else if (v->is_number()) out = v->get<double>();
    else mismatch(key, *v, "float64");
  }

  void get(const char* key, std::vector<std::string>& out) {
    list(key, out, [&](const json& e, std::string& s) {
      if (e.is_string()) s = e.get<std::string>();
      else if (!e.is_null()) mismatch(key, e, "string");
    });
  }

  // A list of records, each read by one(Reader&, T&).
  template <class T, class F>
  void records(const char* key, std::string_view elemRecord, std::vector<T>& out, F one) {
    list(key, out, [&](const json& e, T& t) {
      Reader r(e, elemRecord);
      if (r.ok()) one(r, t);
      if (!err_ && r.err_) err_ = r.err_;
    });
  }

  bool ok() const { return !err_; }
  // The first error met, if any.
  base::Status status() const {
    if (err_) return base::fail(*err_);
    return {};
  }

 private:
  const json* present(const char* key) const {
    if (!obj_ || err_) return nullptr;
    auto it = obj_->find(key);
    return it == obj_->end() ? nullptr : &*it;
  }
  const json* field(const char* key) const {
    const json* v = present(key);
    return v && !v->is_null() ? v : nullptr;
  }
  void mismatch(const char* key, const json& v, std::string_view want) {
    if (!err_)
      err_ = base::errorf("json: cannot unmarshal %s into %s.%s of type %s", describe(v), record_, key, want);
  }
  template <class T, class F>
  void list(const char* key, std::vector<T>& out, F each) {
    const json* v = field(key);
    if (!v) return;
    if (!v->is_array()) {
      mismatch(key, *v, "list");
      return;
    }
    std::vector<T> items(v->size());
    for (std::size_t i = 0; i < v->size() && !err_; i++) each((*v)[i], items[i]);
    if (!err_) out = std::move(items);
  }

  const json* obj_ = nullptr;
  std::string record_;
  std::optional<base::Error> err_;
};

}  // namespace core::jsonread
