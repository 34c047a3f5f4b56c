/*
 * Connects C++ callables and objects to the SpiderMonkey engine. A script call enters Trampoline,
 * which takes the NativeFn pointer from the function object's reserved slot and runs it through
 * Guarded. Native objects carry a Box in a slot, and TryUnbox compares its recorded type before
 * handing out the raw pointer. Callables, prototypes and base-class links live in the
 * ContextState, which must be attached to the context before anything here is used and must
 * outlive the functions made from it.
 */
#include "script/binding.h"

#include <js/CharacterEncoding.h>

namespace ombrix::script::detail {
namespace {

constexpr std::size_t kBoxSlot = 0;
constexpr std::size_t kParentSlot = 1;

// Runs when the object is collected. A slot that was never filled reads as null, and deleting null
// does nothing.
void FinalizeBox(JS::GCContext*, JSObject* obj) {
  delete JS::GetMaybePtrFromReservedSlot<Box>(obj, kBoxSlot);
}

const JSClassOps kBoxOps = {nullptr, nullptr,     nullptr, nullptr, nullptr,
                            nullptr, FinalizeBox, nullptr, nullptr, nullptr};
// Foreground finalization keeps Box destructors, which may delete bound C++ objects, off the
// engine's background threads.
const JSClass kBoxClass = {"NativeObject", JSCLASS_HAS_RESERVED_SLOTS(2) | JSCLASS_FOREGROUND_FINALIZE,
                           &kBoxOps,       nullptr,
                           nullptr,        nullptr};

bool Trampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* fn = static_cast<NativeFn*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  return Guarded(cx, [&] { return (*fn)(cx, args); });
}

}  // namespace

// There is no null check: the context's private pointer must already be set.
ContextState& State(JSContext* cx) { return *static_cast<ContextState*>(JS_GetContextPrivate(cx)); }

std::string ToUtf8(JSContext* cx, JS::HandleString str) {
  if (!str) return {};
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return {};
  // Sized in UTF-8 bytes, not characters: a single "é" needs two.
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size())));
  return out;
}

// The conversion may run a script's own toString and throw; false then leaves that exception
// pending.
bool ToText(JSContext* cx, JS::HandleValue v, std::string& out) {
  JS::RootedString str(cx, JS::ToString(cx, v));
  if (!str) return false;
  out = ToUtf8(cx, str);
  return true;
}

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // The lead byte gives the length: 0xE2 >> 4 is 14, so three bytes; a stray continuation byte
  // such as 0x80 fits no case and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) >> 6) != 2) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;                          // overlong
  if (n == 3 && c == 0xE0 && byte(i + 1) < 0xA0) return 0;   // overlong
  if (n == 3 && c == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogate
  // F4 90 would begin at U+110000, just past the last code point, and F0 below 90 would be
  // overlong.
  if (n == 4 && (c > 0xF4 || (c == 0xF0 && byte(i + 1) < 0x90) || (c == 0xF4 && byte(i + 1) >= 0x90)))
    return 0;
  return n;
}

// Texts from the outside world (file names, peers) may hold invalid UTF-8: each bad
// byte becomes U+FFFD instead of failing the conversion.
std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte lets decoding pick up at the next valid sequence: 61 FF 62 becomes
      // "a", U+FFFD, "b".
      i += 1;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

bool NewString(JSContext* cx, std::string_view text, JS::MutableHandleValue out) {
  // Declared out here because `text` may point into it until the engine has made its copy.
  std::string valid;
  bool clean = true;
  for (std::size_t i = 0; i < text.size() && clean;) {
    std::size_t n = Utf8SequenceLength(text, i);
    clean = n > 0;
    i += n;
  }
  if (!clean) {
    valid = ValidUtf8(text);
    text = valid;
  }
  JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
  if (!str) return false;
  out.setString(str);
  return true;
}

JSObject* NewNativeFunction(JSContext* cx, const char* name, unsigned nargs, NativeFn fn, unsigned flags) {
  auto& natives = State(cx).natives;
  // The callable sits on the heap, so the address stored in the function stays valid when the
  // vector grows.
  natives.push_back(std::make_unique<NativeFn>(std::move(fn)));
  JSFunction* f = js::NewFunctionWithReserved(cx, Trampoline, nargs, flags, name);
  if (!f) return nullptr;
  JSObject* obj = JS_GetFunctionObject(f);
  js::SetFunctionNativeReserved(obj, 0, JS::PrivateValue(natives.back().get()));
  return obj;
}

JSObject* NewBoxedObject(JSContext* cx, JS::HandleObject proto, std::unique_ptr<Box> box,
                         JS::HandleValue parent) {
  JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kBoxClass, proto));
  if (!obj) return nullptr;
  // Ownership passes to the object only once it exists; on the earlier return the unique_ptr still
  // frees the box.
  JS::SetReservedSlot(obj, kBoxSlot, JS::PrivateValue(box.release()));
  // A record view points into its parent's memory, so this reference must keep the parent from
  // being collected.
  JS::SetReservedSlot(obj, kParentSlot, parent);
  return obj;
}

void* TryUnbox(JSContext* cx, JS::HandleValue v, std::type_index type) {
  // Only objects of this class hold a Box in that slot, so the class is checked before the slot is
  // read.
  if (!v.isObject() || JS::GetClass(&v.toObject()) != &kBoxClass) return nullptr;
  Box* box = JS::GetMaybePtrFromReservedSlot<Box>(&v.toObject(), kBoxSlot);
  if (!box) return nullptr;
  if (box->type == type) return box->ptr;
  // Only directly declared pairs match, without chaining. The upcast is needed because a base part
  // may lie at another address than the whole object.
  for (const ContextState::Base& base : State(cx).bases) {
    if (base.derived == box->type && base.base == type) return base.upcast(box->ptr);
  }
  return nullptr;
}

void* Unbox(JSContext* cx, JS::HandleValue v, std::type_index type, const char* what) {
  if (void* found = TryUnbox(cx, v, type)) return found;
  JS_ReportErrorUTF8(cx, "this is not a %s object", what);
  return nullptr;
}

JSObject* FindPrototype(JSContext* cx, std::type_index type) {
  for (auto& [t, proto] : State(cx).prototypes) {
    if (t == type) return proto->get();
  }
  return nullptr;
}

void AddPrototype(JSContext* cx, std::type_index type, JS::HandleObject proto) {
  // The persistent root keeps the prototype alive and follows it if the collector moves it.
  State(cx).prototypes.emplace_back(type, std::make_unique<JS::PersistentRootedObject>(cx, proto));
}

bool DefineAccessor(JSContext* cx, JS::HandleObject proto, const char* name, NativeFn get, NativeFn set) {
  JS::RootedObject getter(cx, NewNativeFunction(cx, name, 0, std::move(get)));
  JS::RootedObject setter(cx, NewNativeFunction(cx, name, 1, std::move(set)));
  return getter && setter && JS_DefineProperty(cx, proto, name, getter, setter, JSPROP_ENUMERATE);
}

}  // namespace ombrix::script::detail

namespace ombrix::script {

Binder& Binder::Raw(const char* name, unsigned nargs, NativeFn fn, unsigned flags) {
  JS::RootedObject f(cx_, detail::NewNativeFunction(cx_, name, nargs, std::move(fn), flags));
  // Failure sticks: once `ok_` is false nothing more is defined, so calls can be chained and
  // checked at the end.
  ok_ = ok_ && f && JS_DefineProperty(cx_, global_, name, f, 0);
  return *this;
}

}  // namespace ombrix::script
