// The binding layer: registers plain C++ functions, records and classes with a job's
// interpreter and converts values by their declared C++ types.
//
// Conversion rules seen by scripts:
//   std::string      <- the engine's string conversion (undefined -> "undefined")
//   integers         <- truncating integer conversion (NaN, undefined, non-numeric -> 0)
//   bool             <- truthiness
//   double           <- number conversion
//   std::optional<T> -> undefined when empty
//   std::vector<T>   -> array
//   records          -> plain objects with the declared capitalised field names
//                       (declare a record with a Record<T> specialisation)
//   std::unique_ptr<T> of a bound class -> a native object of that class
// A parameter of type `JobContext&` receives the calling job and takes no script argument.
//
// A function that throws EndScript ends the script run uncatchably (no catch or
// finally runs); any other C++ exception does the same and is reported as an internal
// error with its text.
//
// Thread-safety: a Binder belongs to its interpreter's thread.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "script/engine_headers.h"
#include "script/job_context.h"

namespace ombrix::script {

// Thrown by library code to end the script run; no script handler can intercept it.
class EndScript : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Declares a record's fields for conversion, for example:
//   template <> struct Record<DirList> {
//     static constexpr auto fields = std::tuple{Field("Name", &DirList::Name), ...};
//   };
template <class T>
struct Record;

template <class T, class M>
struct FieldSpec {
  const char* name;
  M T::*member;
};
template <class T, class M>
constexpr FieldSpec<T, M> Field(const char* name, M T::*member) {
  return {name, member};
}

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

// Native callables live as long as their interpreter.
using NativeFn = std::function<bool(JSContext*, JS::CallArgs&)>;

namespace detail {

// Per-interpreter state reachable from the engine context.
struct ContextState {
  JobContext* job = nullptr;
  void* owner = nullptr;  // the interpreter's engine state
  std::vector<std::unique_ptr<NativeFn>> natives;
  std::vector<std::pair<std::type_index, std::unique_ptr<JS::PersistentRootedObject>>> prototypes;
  // Declared base classes: an object of `derived` also serves where a `base` is expected.
  struct Base {
    std::type_index derived, base;
    void* (*upcast)(void*);
  };
  std::vector<Base> bases;
  bool ended = false;           // EndScript or an internal error ended the run
  bool internal_error = false;  // ... and it was an unexpected internal error
  std::string end_text;
};

ContextState& State(JSContext* cx);

std::string ToUtf8(JSContext* cx, JS::HandleString str);
bool ToText(JSContext* cx, JS::HandleValue v, std::string& out);
bool NewString(JSContext* cx, std::string_view text, JS::MutableHandleValue out);
// A function object that calls `fn` (owned by the interpreter).
JSObject* NewNativeFunction(JSContext* cx, const char* name, unsigned nargs, NativeFn fn, unsigned flags = 0);

// Native objects: one engine class; slot 0 holds a Box, slot 1 keeps a parent alive.
struct Box {
  explicit Box(std::type_index t, void* p) : type(t), ptr(p) {}
  virtual ~Box() = default;
  std::type_index type;
  void* ptr;
};
template <class T>
struct OwnedBox final : Box {
  explicit OwnedBox(std::unique_ptr<T> o) : Box(typeid(T), o.get()), owned(std::move(o)) {}
  std::unique_ptr<T> owned;
};
JSObject* NewBoxedObject(JSContext* cx, JS::HandleObject proto, std::unique_ptr<Box> box,
                         JS::HandleValue parent);
// The boxed pointer of `v` when it holds a T (or a class declared to derive from T);
// else reports a TypeError and returns null.
void* Unbox(JSContext* cx, JS::HandleValue v, std::type_index type, const char* what);
// The same without reporting: null when `v` holds no T.
void* TryUnbox(JSContext* cx, JS::HandleValue v, std::type_index type);
JSObject* FindPrototype(JSContext* cx, std::type_index type);
void AddPrototype(JSContext* cx, std::type_index type, JS::HandleObject proto);
bool DefineAccessor(JSContext* cx, JS::HandleObject proto, const char* name, NativeFn get, NativeFn set);

// Runs a native body, turning C++ exceptions into the uncatchable end of the run.
template <class F>
bool Guarded(JSContext* cx, F&& body) {
  try {
    return body();
  } catch (const EndScript& e) {
    State(cx).ended = true;
    State(cx).end_text = e.what();
  } catch (const std::exception& e) {
    State(cx).ended = true;
    State(cx).internal_error = true;
    State(cx).end_text = e.what();
  }
  return false;  // false with no pending exception: the run ends uncatchably
}

}  // namespace detail

// ---- conversions -----------------------------------------------------------------

template <class T, class = void>
struct Convert;

template <>
struct Convert<std::string> {
  static bool From(JSContext* cx, JS::HandleValue v, std::string& out) { return detail::ToText(cx, v, out); }
  static bool To(JSContext* cx, const std::string& in, JS::MutableHandleValue out) {
    return detail::NewString(cx, in, out);
  }
};

template <>
struct Convert<bool> {
  static bool From(JSContext*, JS::HandleValue v, bool& out) {
    out = JS::ToBoolean(v);
    return true;
  }
  static bool To(JSContext*, bool in, JS::MutableHandleValue out) {
    out.setBoolean(in);
    return true;
  }
};

template <>
struct Convert<double> {
  static bool From(JSContext* cx, JS::HandleValue v, double& out) { return JS::ToNumber(cx, v, &out); }
  static bool To(JSContext*, double in, JS::MutableHandleValue out) {
    out.setNumber(in);
    return true;
  }
};

template <class T>
struct Convert<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool From(JSContext* cx, JS::HandleValue v, T& out) {
    double d = 0;
    if (!JS::ToNumber(cx, v, &d)) return false;
    if (std::isnan(d)) d = 0;
    d = std::trunc(d);
    constexpr auto lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr auto hi = static_cast<double>(std::numeric_limits<T>::max());
    out = d <= lo   ? std::numeric_limits<T>::min()
          : d >= hi ? std::numeric_limits<T>::max()
                    : static_cast<T>(d);
    return true;
  }
  static bool To(JSContext*, T in, JS::MutableHandleValue out) {
    out.setNumber(static_cast<double>(in));
    return true;
  }
};

template <class T>
struct Convert<std::optional<T>> {
  static bool From(JSContext* cx, JS::HandleValue v, std::optional<T>& out) {
    if (v.isNullOrUndefined()) {
      out.reset();
      return true;
    }
    T value{};
    if (!Convert<T>::From(cx, v, value)) return false;
    out = std::move(value);
    return true;
  }
  static bool To(JSContext* cx, const std::optional<T>& in, JS::MutableHandleValue out) {
    if (!in) {
      out.setUndefined();
      return true;
    }
    return Convert<T>::To(cx, *in, out);
  }
};

template <class T>
struct Convert<std::vector<T>> {
  static bool From(JSContext* cx, JS::HandleValue v, std::vector<T>& out) {
    out.clear();
    bool is_array = false;
    if (!v.isObject() || !JS::IsArrayObject(cx, v, &is_array) || !is_array) return true;
    JS::RootedObject array(cx, &v.toObject());
    uint32_t length = 0;
    if (!JS::GetArrayLength(cx, array, &length)) return false;
    JS::RootedValue item(cx);
    for (uint32_t i = 0; i < length; ++i) {
      T value{};
      if (!JS_GetElement(cx, array, i, &item) || !Convert<T>::From(cx, item, value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
  static bool To(JSContext* cx, const std::vector<T>& in, JS::MutableHandleValue out) {
    JS::RootedObject array(cx, JS::NewArrayObject(cx, in.size()));
    if (!array) return false;
    JS::RootedValue item(cx);
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (!Convert<T>::To(cx, in[i], &item) || !JS_SetElement(cx, array, static_cast<uint32_t>(i), item)) {
        return false;
      }
    }
    out.setObject(*array);
    return true;
  }
};

// Maps with text keys become plain objects (script to C++: not supported).
template <class T>
struct Convert<std::map<std::string, T>> {
  static bool To(JSContext* cx, const std::map<std::string, T>& in, JS::MutableHandleValue out) {
    JS::RootedObject obj(cx, JS_NewPlainObject(cx));
    if (!obj) return false;
    JS::RootedValue item(cx);
    for (const auto& [key, value] : in) {
      if (!Convert<T>::To(cx, value, &item) ||
          !JS_DefineProperty(cx, obj, key.c_str(), item, JSPROP_ENUMERATE)) {
        return false;
      }
    }
    out.setObject(*obj);
    return true;
  }
};

// Records become plain objects; from scripts, any object supplies the fields it has.
template <class T>
struct Convert<T, std::enable_if_t<IsRecord<T>::value>> {
  static bool From(JSContext* cx, JS::HandleValue v, T& out) {
    if (!v.isObject()) return true;
    JS::RootedObject obj(cx, &v.toObject());
    return std::apply([&](auto... f) { return (ReadField(cx, obj, out.*(f.member), f.name) && ...); },
                      Record<T>::fields);
  }
  static bool To(JSContext* cx, const T& in, JS::MutableHandleValue out) {
    JS::RootedObject obj(cx, JS_NewPlainObject(cx));
    if (!obj) return false;
    bool ok = std::apply([&](auto... f) { return (WriteField(cx, obj, in.*(f.member), f.name) && ...); },
                         Record<T>::fields);
    if (ok) out.setObject(*obj);
    return ok;
  }

 private:
  template <class M>
  static bool ReadField(JSContext* cx, JS::HandleObject obj, M& field, const char* name) {
    bool found = false;
    JS::RootedValue v(cx);
    if (!JS_HasProperty(cx, obj, name, &found)) return false;
    if (!found) return true;
    return JS_GetProperty(cx, obj, name, &v) && Convert<M>::From(cx, v, field);
  }
  template <class M>
  static bool WriteField(JSContext* cx, JS::HandleObject obj, const M& field, const char* name) {
    JS::RootedValue v(cx);
    return Convert<M>::To(cx, field, &v) && JS_DefineProperty(cx, obj, name, v, JSPROP_ENUMERATE);
  }
};

// A native object of a bound class, made from a C++ value owned by the script from now on.
template <class T>
struct Convert<std::unique_ptr<T>> {
  static bool To(JSContext* cx, std::unique_ptr<T> in, JS::MutableHandleValue out) {
    if (!in) {
      out.setNull();
      return true;
    }
    JS::RootedObject proto(cx, detail::FindPrototype(cx, typeid(T)));
    JS::RootedValue none(cx);
    JSObject* obj =
        proto ? detail::NewBoxedObject(cx, proto, std::make_unique<detail::OwnedBox<T>>(std::move(in)), none)
              : nullptr;
    if (!obj) return false;
    out.setObject(*obj);
    return true;
  }
};

// ---- calling C++ from scripts -----------------------------------------------------

namespace detail {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};

template <class A>
constexpr bool kIsJob = std::is_same_v<std::remove_cvref_t<A>, JobContext>;

// The script argument index of each C++ parameter (JobContext parameters take none).
template <class... A>
constexpr std::array<unsigned, sizeof...(A)> ScriptIndexes() {
  std::array<unsigned, sizeof...(A)> out{};
  unsigned next = 0, i = 0;
  ((out[i++] = kIsJob<A> ? 0 : next++), ...);
  return out;
}

template <class A>
using Stored = std::conditional_t<kIsJob<A>, JobContext*, std::remove_cvref_t<A>>;

template <class A>
bool Fetch(JSContext* cx, const JS::CallArgs& args, unsigned index, Stored<A>& out) {
  if constexpr (kIsJob<A>) {
    out = State(cx).job;
    return out != nullptr;
  } else {
    return Convert<std::remove_cvref_t<A>>::From(cx, args.get(index), out);
  }
}

template <class A>
decltype(auto) Pass(Stored<A>& v) {
  if constexpr (kIsJob<A>) {
    return static_cast<JobContext&>(*v);
  } else {
    return static_cast<std::remove_cvref_t<A>&>(v);
  }
}

// Converts the script arguments, calls `call(args...)` and converts the result.
template <class R, class... A, class Call, std::size_t... I>
bool Invoke(JSContext* cx, JS::CallArgs& args, Call&& call, std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto indexes = ScriptIndexes<A...>();
  std::tuple<Stored<A>...> values{};
  if (!(Fetch<A>(cx, args, indexes[I], std::get<I>(values)) && ...)) return false;
  if constexpr (std::is_void_v<R>) {
    call(Pass<A>(std::get<I>(values))...);
    args.rval().setUndefined();
    return true;
  } else {
    return Convert<std::remove_cvref_t<R>>::To(cx, call(Pass<A>(std::get<I>(values))...), args.rval());
  }
}

template <class F, class Args = typename Signature<F>::Args>
struct Invoker;
template <class F, class... A>
struct Invoker<F, std::tuple<A...>> {
  using R = typename Signature<F>::Result;
  static bool Call(JSContext* cx, JS::CallArgs& args, F& f) {
    return Invoke<R, A...>(cx, args, f, std::index_sequence_for<A...>{});
  }
  template <class T, class M>
  static bool CallMethod(JSContext* cx, JS::CallArgs& args, T& self, M method) {
    return Invoke<R, A...>(
        cx, args,
        [&](auto&&... a) -> decltype(auto) { return (self.*method)(std::forward<decltype(a)>(a)...); },
        std::index_sequence_for<A...>{});
  }
};

template <class T>
T* Self(JSContext* cx, const JS::CallArgs& args, const char* what) {
  return static_cast<T*>(Unbox(cx, args.thisv(), typeid(T), what));
}

// A live view of a record that lives inside a native object: reading and writing its
// fields reads and writes the C++ record.
template <class R>
JSObject* RecordViewPrototype(JSContext* cx);

template <class M>
bool GetMember(JSContext* cx, JS::HandleValue self_value, M& member, JS::MutableHandleValue out) {
  if constexpr (IsRecord<M>::value) {
    JS::RootedObject proto(cx, RecordViewPrototype<M>(cx));
    JSObject* view =
        proto ? NewBoxedObject(cx, proto, std::make_unique<Box>(typeid(M), &member), self_value) : nullptr;
    if (!view) return false;
    out.setObject(*view);
    return true;
  } else {
    return Convert<M>::To(cx, member, out);
  }
}

template <class T, class M>
bool DefineMemberAccessor(JSContext* cx, JS::HandleObject proto, const char* name, M T::*member,
                          const char* what) {
  NativeFn get = [member, what](JSContext* c, JS::CallArgs& args) {
    T* self = Self<T>(c, args, what);
    return self && GetMember(c, args.thisv(), self->*member, args.rval());
  };
  NativeFn set = [member, what](JSContext* c, JS::CallArgs& args) {
    T* self = Self<T>(c, args, what);
    args.rval().setUndefined();
    return self && Convert<M>::From(c, args.get(0), self->*member);
  };
  return DefineAccessor(cx, proto, name, std::move(get), std::move(set));
}

template <class R>
JSObject* RecordViewPrototype(JSContext* cx) {
  if (JSObject* found = FindPrototype(cx, typeid(R))) return found;
  JS::RootedObject proto(cx, JS_NewPlainObject(cx));
  if (!proto) return nullptr;
  bool ok = std::apply(
      [&](auto... f) { return (DefineMemberAccessor(cx, proto, f.name, f.member, "record view") && ...); },
      Record<R>::fields);
  if (!ok) return nullptr;
  AddPrototype(cx, typeid(R), proto);
  return proto;
}

}  // namespace detail

// Registers a native class: its constructor, fields (readable and writable
// properties; record fields are live views) and methods.
template <class T>
class ClassBinder {
 public:
  ClassBinder(JSContext* cx, JS::HandleObject proto, const char* name)
      : cx_(cx), proto_(cx, proto), name_(name) {}

  template <class M>
  ClassBinder& Field(const char* name, M T::*member) {
    ok_ = ok_ && detail::DefineMemberAccessor(cx_, proto_, name, member, name_);
    return *this;
  }

  template <class Fn>
  ClassBinder& Method(const char* name, Fn method) {
    const char* what = name_;
    NativeFn fn = [method, what](JSContext* cx, JS::CallArgs& args) {
      T* self = detail::Self<T>(cx, args, what);
      return self && detail::Invoker<Fn>::CallMethod(cx, args, *self, method);
    };
    JS::RootedObject f(cx_, detail::NewNativeFunction(cx_, name, 0, std::move(fn)));
    ok_ = ok_ && f && JS_DefineProperty(cx_, proto_, name, f, 0);
    return *this;
  }

  // Lets objects of this class serve where a `B` is expected (detail::Unbox with B).
  // REQUIRES: T derives publicly from B.
  template <class B>
  ClassBinder& Base() {
    static_assert(std::is_base_of_v<B, T>, "Base<B> needs a public base class B");
    detail::State(cx_).bases.push_back(
        {typeid(T), typeid(B), [](void* p) -> void* { return static_cast<B*>(static_cast<T*>(p)); }});
    return *this;
  }

  bool ok() const { return ok_; }

 private:
  JSContext* cx_;
  JS::RootedObject proto_;
  const char* name_;
  bool ok_ = true;
};

// Registers functions, constants and classes on one interpreter's global object.
class Binder {
 public:
  Binder(JSContext* cx, JS::HandleObject global) : cx_(cx), global_(global) {}

  JSContext* context() const { return cx_; }
  JS::HandleObject global() const { return global_; }

  // Any function pointer or lambda whose parameters and result convert (see top).
  template <class F>
  Binder& Function(const char* name, F f) {
    using Sig = detail::Signature<std::decay_t<F>>;
    auto fn = [f = std::move(f)](JSContext* cx, JS::CallArgs& args) mutable {
      return detail::Invoker<std::decay_t<F>>::Call(cx, args, f);
    };
    return Raw(name, std::tuple_size_v<typename Sig::Args>, std::move(fn));
  }

  // A native working on engine values directly; for the engine layer's own built-ins.
  Binder& Raw(const char* name, unsigned nargs, NativeFn fn, unsigned flags = 0);

  template <class V>
  Binder& Value(const char* name, const V& value, bool read_only = false) {
    JS::RootedValue v(cx_);
    ok_ = ok_ && Convert<V>::To(cx_, value, &v) &&
          JS_DefineProperty(cx_, global_, name, v, JSPROP_ENUMERATE | (read_only ? JSPROP_READONLY : 0));
    return *this;
  }

  // `make` is called with the converted constructor arguments and returns the new
  // object as std::unique_ptr<T>. Calling the constructor without `new` works too.
  template <class T, class Make>
  ClassBinder<T> Class(const char* name, Make make) {
    JS::RootedObject proto(cx_, JS_NewPlainObject(cx_));
    ok_ = ok_ && proto;
    if (!ok_) return ClassBinder<T>(cx_, proto, name);
    detail::AddPrototype(cx_, typeid(T), proto);
    using Sig = detail::Signature<std::decay_t<Make>>;
    Raw(
        name, std::tuple_size_v<typename Sig::Args>,
        [make = std::move(make)](JSContext* cx, JS::CallArgs& args) mutable {
          return detail::Invoker<std::decay_t<Make>>::Call(cx, args, make);
        },
        JSFUN_CONSTRUCTOR);
    JS::RootedValue ctor(cx_);
    ok_ = ok_ && JS_GetProperty(cx_, global_, name, &ctor) && ctor.isObject();
    if (ok_) {
      JS::RootedObject ctor_obj(cx_, &ctor.toObject());
      ok_ = JS_DefineProperty(cx_, ctor_obj, "prototype", proto, JSPROP_PERMANENT | JSPROP_READONLY) &&
            JS_DefineProperty(cx_, proto, "constructor", ctor_obj, 0);
    }
    return ClassBinder<T>(cx_, proto, name);
  }

  // False when a registration failed (out of memory); the engine has a pending error.
  bool ok() const { return ok_; }

 private:
  JSContext* cx_;
  JS::HandleObject global_;
  bool ok_ = true;
};

}  // namespace ombrix::script
