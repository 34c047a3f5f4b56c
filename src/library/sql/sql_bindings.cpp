// Registers SqlCli. The object keeps its settings and connection in its `_meta`
// property (a native value); methods read `_meta` at each call, so a script that replaced
// it ends the run. Rows are turned into script objects one by one as the driver reads
// them, and parameters are handed to the driver as native values.
#include <js/Date.h>
#include <js/experimental/TypedData.h>

#include <cmath>
#include <cstring>

#include "library/library.h"
#include "library/sql/sql_client.h"
#include "script/binding.h"

namespace ombrix::library {
namespace {

namespace d = script::detail;
using script::EndScript;
using sql::SqlCli;

constexpr const char* kMetaTypeError = "SqlCli metadata type is not *sqlCliMeta";

// Keys the prototype that carries SqlCli's methods.
struct SqlCliMethods {};

// The SqlCli of `this`, or EndScript when its `_meta` no longer holds one.
SqlCli& Meta(JSContext* cx, const JS::CallArgs& args) {
  JS::RootedValue meta(cx);
  if (args.thisv().isObject()) {
    JS::RootedObject self(cx, &args.thisv().toObject());
    if (!JS_GetProperty(cx, self, "_meta", &meta)) JS_ClearPendingException(cx);
  }
  void* found = d::Unbox(cx, meta, typeid(SqlCli), "sqlCliMeta");
  if (!found) {
    JS_ClearPendingException(cx);
    throw EndScript(kMetaTypeError);
  }
  return *static_cast<SqlCli*>(found);
}

// A script value as the native parameter the driver binds: whole numbers as integers,
// others as floating point; text, booleans, null; dates as date-times, typed arrays as
// bytes; anything else by its string conversion.
bool ToParam(JSContext* cx, JS::HandleValue v, sql::Value& out) {
  if (v.isNullOrUndefined()) {
    out = std::monostate{};
  } else if (v.isBoolean()) {
    out = v.toBoolean();
  } else if (v.isNumber()) {
    const double n = v.toNumber();
    if (std::trunc(n) == n && std::fabs(n) < 9.2e18) {
      out = static_cast<std::int64_t>(n);
    } else {
      out = n;
    }
  } else if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    bool is_date = false;
    if (!JS::ObjectIsDate(cx, obj, &is_date)) return false;
    std::size_t length = 0;
    bool shared = false;
    std::uint8_t* data = nullptr;
    if (is_date) {
      double ms = 0;
      if (!JS::ToNumber(cx, v, &ms)) return false;
      out = sql::DateTime{static_cast<std::int64_t>(std::isnan(ms) ? 0 : ms)};
    } else if (JS_GetObjectAsUint8Array(obj, &length, &shared, &data)) {
      out = sql::Bytes(data, data + length);
    } else {
      std::string text;
      if (!d::ToText(cx, v, text)) return false;
      out = std::move(text);
    }
  } else {
    std::string text;
    if (!d::ToText(cx, v, text)) return false;
    out = std::move(text);
  }
  return true;
}

// The statement and parameters of Exec and Query: one argument runs without parameters;
// with two or more the second must be an array. No argument at all ends the run.
bool ReadStatement(JSContext* cx, const JS::CallArgs& args, const char* method, std::string& statement,
                   std::vector<sql::Value>& params) {
  if (args.length() == 0)
    throw EndScript(std::string("SqlCli.") + method + ": the parameters are not an array");
  if (!d::ToText(cx, args[0], statement)) return false;
  if (args.length() == 1) return true;
  bool is_array = false;
  if (!args[1].isObject() || !JS::IsArrayObject(cx, args[1], &is_array) || !is_array) {
    JS_ClearPendingException(cx);
    throw EndScript(std::string("SqlCli.") + method + ": the parameters are not an array");
  }
  JS::RootedObject array(cx, &args[1].toObject());
  uint32_t length = 0;
  if (!JS::GetArrayLength(cx, array, &length)) return false;
  JS::RootedValue item(cx);
  params.resize(length);
  for (uint32_t i = 0; i < length; ++i) {
    if (!JS_GetElement(cx, array, i, &item) || !ToParam(cx, item, params[i])) return false;
  }
  return true;
}

bool ToScript(JSContext* cx, const sql::Value& value, JS::MutableHandleValue out) {
  if (std::holds_alternative<std::monostate>(value)) {
    out.setNull();
  } else if (auto* n = std::get_if<std::int64_t>(&value)) {
    out.setNumber(static_cast<double>(*n));
  } else if (auto* f = std::get_if<double>(&value)) {
    out.setNumber(*f);
  } else if (auto* b = std::get_if<bool>(&value)) {
    out.setBoolean(*b);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    return d::NewString(cx, *s, out);
  } else if (auto* bytes = std::get_if<sql::Bytes>(&value)) {
    JSObject* array = JS_NewUint8Array(cx, bytes->size());
    if (!array) return false;
    std::size_t length = 0;
    bool shared = false;
    std::uint8_t* data = nullptr;
    if (!bytes->empty() && JS_GetObjectAsUint8Array(array, &length, &shared, &data)) {
      std::memcpy(data, bytes->data(), bytes->size());
    }
    out.setObject(*array);
  } else if (auto* t = std::get_if<sql::DateTime>(&value)) {
    JSObject* date = JS::NewDateObject(cx, JS::TimeClip(static_cast<double>(t->unix_ms)));
    if (!date) return false;
    out.setObject(*date);
  }
  return true;
}

// Builds the script's array of row objects while the driver reads the rows.
class ScriptRows final : public sql::RowSink {
 public:
  explicit ScriptRows(JSContext* cx) : cx_(cx), array_(cx, JS::NewArrayObject(cx, 0)), ids_(cx) {}

  bool Columns(const std::vector<std::string>& names) override {
    if (!array_) return false;
    JS::RootedValue name(cx_);
    JS::RootedId id(cx_);
    ids_.clear();
    for (const std::string& n : names) {
      if (!d::NewString(cx_, n, &name) || !JS_ValueToId(cx_, name, &id) || !ids_.append(id)) return false;
    }
    return true;
  }

  bool Row(std::vector<sql::Value>& values) override {
    JS::RootedObject row(cx_, JS_NewPlainObject(cx_));
    if (!row) return false;
    JS::RootedValue v(cx_);
    JS::RootedId id(cx_);
    // Defining in column order lets a later column of the same name win.
    for (std::size_t i = 0; i < values.size(); ++i) {
      id = ids_[i];
      if (!ToScript(cx_, values[i], &v) || !JS_DefinePropertyById(cx_, row, id, v, JSPROP_ENUMERATE))
        return false;
    }
    return JS_SetElement(cx_, array_, count_++, row);
  }

  bool Result(JS::MutableHandleValue out) {
    if (!array_ || JS_IsExceptionPending(cx_)) return false;
    out.setObject(*array_);
    return true;
  }

 private:
  JSContext* cx_;
  JS::RootedObject array_;
  JS::RootedIdVector ids_;
  uint32_t count_ = 0;
};

// LastInsertId() and RowsAffected() of an Exec result: the value, or a script exception
// with the driver's text when it cannot tell.
template <std::optional<std::int64_t> sql::ExecResult::*value, std::string sql::ExecResult::*error>
bool ResultValue(JSContext* cx, JS::CallArgs& args) {
  auto* result =
      static_cast<sql::ExecResult*>(d::Unbox(cx, args.thisv(), typeid(sql::ExecResult), "Exec result"));
  if (!result) return false;
  if (!(result->*value)) {
    JS_ReportErrorUTF8(cx, "%s", (result->*error).c_str());
    return false;
  }
  args.rval().setNumber(static_cast<double>(*(result->*value)));
  return true;
}

bool DefineMethod(JSContext* cx, JS::HandleObject proto, const char* name, script::NativeFn fn) {
  JS::RootedObject f(cx, d::NewNativeFunction(cx, name, 0, std::move(fn)));
  return f && JS_DefineProperty(cx, proto, name, f, 0);
}

// A method that works on the SqlCli in `_meta`; database errors end the run.
template <class Body>
script::NativeFn SqlMethod(Body body) {
  return [body](JSContext* cx, JS::CallArgs& args) {
    return d::Guarded(cx, [&] {
      SqlCli& cli = Meta(cx, args);
      try {
        return body(cx, args, cli);
      } catch (const sql::Error& e) {
        throw EndScript(e.what());
      }
    });
  };
}

bool ReturnThis(JS::CallArgs& args) {
  args.rval().set(args.thisv());
  return true;
}

}  // namespace

void InstallSqlCli(script::Binder& bind) {
  JSContext* cx = bind.context();
  JS::RootedObject result_proto(cx, JS_NewPlainObject(cx));
  JS::RootedObject proto(cx, JS_NewPlainObject(cx));
  JS::RootedObject meta_proto(cx, JS_NewPlainObject(cx));
  if (!result_proto || !proto || !meta_proto) return;
  d::AddPrototype(cx, typeid(sql::ExecResult), result_proto);
  d::AddPrototype(cx, typeid(SqlCli), meta_proto);
  const bool ok =
      DefineMethod(cx, result_proto, "LastInsertId",
                   ResultValue<&sql::ExecResult::last_insert_id, &sql::ExecResult::last_insert_id_error>) &&
      DefineMethod(cx, result_proto, "RowsAffected",
                   ResultValue<&sql::ExecResult::rows_affected, &sql::ExecResult::rows_affected_error>) &&
      DefineMethod(cx, proto, "Driver", SqlMethod([](JSContext* c, JS::CallArgs& args, SqlCli& cli) {
                     std::string name;
                     if (!d::ToText(c, args.get(0), name)) return false;
                     cli.SetDriver(std::move(name));
                     return ReturnThis(args);
                   })) &&
      DefineMethod(cx, proto, "ConnString", SqlMethod([](JSContext* c, JS::CallArgs& args, SqlCli& cli) {
                     std::string text;
                     if (!d::ToText(c, args.get(0), text)) return false;
                     cli.SetConnString(std::move(text));
                     return ReturnThis(args);
                   })) &&
      DefineMethod(cx, proto, "Connect", SqlMethod([](JSContext*, JS::CallArgs& args, SqlCli& cli) {
                     cli.Connect();
                     args.rval().setBoolean(true);
                     return true;
                   })) &&
      DefineMethod(cx, proto, "Exec", SqlMethod([](JSContext* c, JS::CallArgs& args, SqlCli& cli) {
                     std::string statement;
                     std::vector<sql::Value> params;
                     if (!ReadStatement(c, args, "Exec", statement, params)) return false;
                     auto result = std::make_unique<sql::ExecResult>(cli.Exec(statement, params));
                     return script::Convert<std::unique_ptr<sql::ExecResult>>::To(c, std::move(result),
                                                                                  args.rval());
                   })) &&
      DefineMethod(cx, proto, "Query", SqlMethod([](JSContext* c, JS::CallArgs& args, SqlCli& cli) {
                     std::string statement;
                     std::vector<sql::Value> params;
                     if (!ReadStatement(c, args, "Query", statement, params)) return false;
                     ScriptRows rows(c);
                     cli.Query(statement, params, rows);
                     if (rows.Result(args.rval())) return true;
                     JS_ClearPendingException(c);
                     throw EndScript("sql: a row could not be read into an object");
                   })) &&
      DefineMethod(cx, proto, "Close", SqlMethod([](JSContext*, JS::CallArgs& args, SqlCli& cli) {
                     args.rval().setBoolean(cli.Close());
                     return true;
                   }));
  if (!ok) return;
  d::AddPrototype(cx, typeid(SqlCliMethods), proto);
  bind.Raw(
      "SqlCli", 0,
      [](JSContext* c, JS::CallArgs& args) {
        JS::RootedObject methods(c, d::FindPrototype(c, typeid(SqlCliMethods)));
        JS::RootedObject self(c, JS_NewObjectWithGivenProto(c, nullptr, methods));
        if (!self) return false;
        JS::RootedValue meta(c);
        if (!script::Convert<std::unique_ptr<SqlCli>>::To(c, std::make_unique<SqlCli>(), &meta) ||
            !JS_DefineProperty(c, self, "_meta", meta, JSPROP_ENUMERATE)) {
          return false;
        }
        args.rval().setObject(*self);
        return true;
      },
      JSFUN_CONSTRUCTOR);
}

}  // namespace ombrix::library
