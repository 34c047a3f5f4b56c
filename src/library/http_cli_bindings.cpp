// HttpCli for scripts: the constructor makes a plain object whose `_meta` property holds
// the native settings; the builder and verb methods on its prototype look them up there
// each call, so a script that replaced `_meta` ends its run with a clear error.
#include "library/http_cli.h"
#include "library/library.h"
#include "script/binding.h"

namespace ombrix::script {
// Pairs each property name with the member that supplies it; a member added to HttpCookie needs an
// entry here as well.
template <>
struct Record<library::HttpCookie> {
  using C = library::HttpCookie;
  static constexpr auto fields = std::tuple{
      Field("Name", &C::Name),         Field("Value", &C::Value),     Field("Path", &C::Path),
      Field("Domain", &C::Domain),     Field("Expires", &C::Expires), Field("RawExpires", &C::RawExpires),
      Field("MaxAge", &C::MaxAge),     Field("Secure", &C::Secure),   Field("HttpOnly", &C::HttpOnly),
      Field("SameSite", &C::SameSite), Field("Raw", &C::Raw),         Field("Unparsed", &C::Unparsed)};
};
}  // namespace ombrix::script

namespace ombrix::library {
namespace {

constexpr const char* kMetaError = "HTTP call metadata is not of type *httpCallMeta";

// No instance is ever made: its typeid is the key under which InstallHttpCli stores the prototype
// and Construct finds it.
struct HttpCliPrototype {};  // the type key of HttpCli.prototype

// Finds the settings behind `this`, or ends the run. A `this` that is no object leaves `meta`
// undefined, so that it takes the same failure path as a replaced `_meta`.
HttpCallMeta& Meta(JSContext* cx, const JS::CallArgs& args) {
  JS::RootedValue meta(cx);
  if (args.thisv().isObject()) {
    JS::RootedObject self(cx, &args.thisv().toObject());
    if (!JS_GetProperty(cx, self, "_meta", &meta)) meta.setUndefined();  // a throwing getter
  }
  void* found = script::detail::Unbox(cx, meta, typeid(HttpCallMeta), "httpCallMeta");
  if (found == nullptr) {
    // The run ends through the C++ exception below, so a script exception left by the getter or by
    // Unbox must not stay pending beside it.
    JS_ClearPendingException(cx);
    throw script::EndScript(kMetaError);
  }
  return *static_cast<HttpCallMeta*>(found);
}

// The text of argument `i` by the string conversion (a missing one is "undefined").
std::string Text(JSContext* cx, const JS::CallArgs& args, unsigned i) {
  std::string out;
  if (!script::Convert<std::string>::From(cx, args.get(i), out))
    throw script::EndScript("cannot read an argument");
  return out;
}

// A builder method: `set` stores its setting and the object itself is returned.
template <class Set>
script::NativeFn Builder(Set set) {
  // Returning `this` is what lets calls be chained, as in Url(u).Timeout(5).Get(). The settings
  // are looked up before `set` reads any argument, so a wrong `this` ends the run first.
  return [set](JSContext* cx, JS::CallArgs& args) {
    HttpCallMeta& meta = Meta(cx, args);
    set(cx, args, meta);
    args.rval().set(args.thisv());
    return true;
  };
}

// FormField and Header: a missing, undefined, null or empty name leaves the map as it is.
std::optional<std::pair<std::string, std::string>> NamedValue(JSContext* cx, const JS::CallArgs& args) {
  // Must precede Text, which would turn a missing name into the text "undefined" and store it as a
  // real one.
  if (args.get(0).isNullOrUndefined()) return std::nullopt;
  std::string name = Text(cx, args, 0);
  if (name.empty()) return std::nullopt;
  // The value gets no such test: FormField("a") stores "undefined".
  return std::pair{std::move(name), Text(cx, args, 1)};
}

// Makes the native for one verb: `fixed` is the method to send, or nullopt to take it from the
// script's first argument.
script::NativeFn Verb(std::optional<std::string> fixed) {
  return [fixed](JSContext* cx, JS::CallArgs& args) {
    const HttpCallMeta& meta = Meta(cx, args);
    // A method given to Do keeps its case, and SendHttpCall compares it exactly: "head" does not
    // get the treatment of "HEAD".
    const std::string method = fixed ? *fixed : Text(cx, args, 0);
    script::JobContext* job = script::detail::State(cx).job;
    std::function<bool()> interrupted;
    int wake_fd = -1;
    // Without a job the function stays empty and the descriptor -1, so the exchange has no halt to
    // watch for.
    if (job != nullptr) {
      // The job id is copied, but the process is held by reference. SendHttpCall moves this
      // function into the body stream, so the process must outlive the result, not just this call.
      interrupted = [&process = job->Process(), id = job->BoundJobID()] { return process.HaltRequested(id); };
      wake_fd = job->HaltWakeFd();
    }
    // SendHttpCall returns an object even after a failure, so scripts can ask IsValid without
    // testing for null first.
    return script::Convert<std::unique_ptr<HttpCallResult>>::To(
        cx, SendHttpCall(meta, method, interrupted, wake_fd), args.rval());
  };
}

bool DefineMethod(JSContext* cx, JS::HandleObject proto, const char* name, unsigned nargs,
                  script::NativeFn fn) {
  JS::RootedObject f(cx, script::detail::NewNativeFunction(cx, name, nargs, std::move(fn)));
  // Attributes of 0 leave the method writable and configurable but not enumerable, so loops over
  // an HttpCli object's properties show `_meta` and not the methods.
  return f && JS_DefineProperty(cx, proto, name, f, 0);
}

// Builds a fresh object with its own settings at each call, so two clients never share headers or
// credentials. Both prototypes must have been registered by InstallHttpCli.
bool Construct(JSContext* cx, JS::CallArgs& args) {
  JS::RootedObject proto(cx, script::detail::FindPrototype(cx, typeid(HttpCliPrototype)));
  JS::RootedObject meta_proto(cx, script::detail::FindPrototype(cx, typeid(HttpCallMeta)));
  if (!proto || !meta_proto) return false;
  JS::RootedObject self(cx, JS_NewObjectWithGivenProto(cx, nullptr, proto));
  JS::RootedValue none(cx);
  // The box owns the settings, tying their lifetime to the `_meta` object rather than to the
  // HttpCli object that refers to it.
  JS::RootedObject meta(
      cx,
      script::detail::NewBoxedObject(
          cx, meta_proto,
          std::make_unique<script::detail::OwnedBox<HttpCallMeta>>(std::make_unique<HttpCallMeta>()), none));
  // The property is neither read-only nor permanent, so a script can replace it; Meta therefore
  // checks the type at each call.
  if (!self || !meta || !JS_DefineProperty(cx, self, "_meta", meta, JSPROP_ENUMERATE)) return false;
  args.rval().setObject(*self);
  return true;
}

}  // namespace

void InstallHttpCli(script::Binder& bind) {
  JSContext* cx = bind.context();
  JS::RootedObject meta_proto(cx, JS_NewPlainObject(cx));
  JS::RootedObject proto(cx, JS_NewPlainObject(cx));
  JS::RootedObject result_proto(cx, JS_NewPlainObject(cx));
  if (!meta_proto || !proto || !result_proto) throw std::runtime_error("out of memory");
  // Registered before the constructor is published below, since Construct fails when either of its
  // two prototypes cannot be found.
  script::detail::AddPrototype(cx, typeid(HttpCallMeta), meta_proto);
  script::detail::AddPrototype(cx, typeid(HttpCliPrototype), proto);
  script::detail::AddPrototype(cx, typeid(HttpCallResult), result_proto);

  using Args = JS::CallArgs;
  // One builder serves all plain text settings, with the member pointer choosing the field. A
  // later call replaces the earlier value.
  auto text_setting = [](std::string HttpCallMeta::*member) {
    return Builder([member](JSContext* c, Args& a, HttpCallMeta& m) { m.*member = Text(c, a, 0); });
  };
  bool ok = DefineMethod(cx, proto, "Url", 1, text_setting(&HttpCallMeta::url)) &&
            DefineMethod(cx, proto, "Accept", 1, text_setting(&HttpCallMeta::accept)) &&
            DefineMethod(cx, proto, "ApiKey", 1, text_setting(&HttpCallMeta::api_key)) &&
            DefineMethod(cx, proto, "Bearer", 1, text_setting(&HttpCallMeta::bearer)) &&
            DefineMethod(cx, proto, "ReqBody", 1, text_setting(&HttpCallMeta::body)) &&
            DefineMethod(cx, proto, "UserAgent", 1, text_setting(&HttpCallMeta::user_agent)) &&
            DefineMethod(cx, proto, "BasicAuth", 2, Builder([](JSContext* c, Args& a, HttpCallMeta& m) {
                           m.basic_user = Text(c, a, 0);
                           m.basic_password = Text(c, a, 1);
                         })) &&
            DefineMethod(cx, proto, "FormField", 2, Builder([](JSContext* c, Args& a, HttpCallMeta& m) {
                           // A repeated name replaces the earlier value, so a form cannot carry
                           // the same field twice.
                           if (auto field = NamedValue(c, a)) m.form_fields[field->first] = field->second;
                         })) &&
            DefineMethod(cx, proto, "Header", 2, Builder([](JSContext* c, Args& a, HttpCallMeta& m) {
                           // Canonical names make "x-id" and "X-Id" one entry, the later call
                           // winning.
                           if (auto header = NamedValue(c, a))
                             m.headers[CanonicalHeaderName(header->first)] = header->second;
                         })) &&
            DefineMethod(cx, proto, "InsecureSkipVerify", 0,
                         Builder([](JSContext*, Args&, HttpCallMeta& m) { m.skip_verify = true; })) &&
            DefineMethod(cx, proto, "Timeout", 1, Builder([](JSContext* c, Args& a, HttpCallMeta& m) {
                           // Stored without a range check; SendHttpCall decides which numbers
                           // count as a limit.
                           if (!script::Convert<std::int64_t>::From(c, a.get(0), m.timeout_seconds))
                             throw script::EndScript("cannot read an argument");
                         }));
  for (const auto& [name, method] :
       {std::pair{"Get", "GET"}, std::pair{"Post", "POST"}, std::pair{"Patch", "PATCH"},
        std::pair{"Put", "PUT"}, std::pair{"Head", "HEAD"}, std::pair{"Delete", "DELETE"}}) {
    // Testing `ok` first stops the registration at the first failure, so no further engine calls
    // are made after an error.
    ok = ok && DefineMethod(cx, proto, name, 0, Verb(std::string(method)));
  }
  ok = ok && DefineMethod(cx, proto, "Do", 1, Verb(std::nullopt));
  if (!ok) throw std::runtime_error("cannot register HttpCli");

  script::ClassBinder<HttpCallResult> result(cx, result_proto, "HTTP result");
  result.Method("IsValid", &HttpCallResult::IsValid)
      .Method("StatusCode", &HttpCallResult::StatusCode)
      .Method("BodyAsString", &HttpCallResult::BodyAsString)
      .Method("BodyAsBytes", &HttpCallResult::BodyAsBytes)
      .Method("BodySaveToFile", &HttpCallResult::BodySaveToFile)
      .Method("ContentType", &HttpCallResult::ContentType)
      .Method("ContentLength", &HttpCallResult::ContentLength)
      .Method("Headers", &HttpCallResult::Headers)
      .Method("Encoding", &HttpCallResult::Encoding)
      .Method("Cookies", &HttpCallResult::Cookies);

  // Publishes the constructor as a global, from where it is read back below to be tied to the
  // prototype.
  bind.Raw("HttpCli", 0, Construct, JSFUN_CONSTRUCTOR);
  JS::RootedValue ctor(cx);
  if (!result.ok() || !JS_GetProperty(cx, bind.global(), "HttpCli", &ctor) || !ctor.isObject()) {
    throw std::runtime_error("cannot register HttpCli");
  }
  JS::RootedObject ctor_obj(cx, &ctor.toObject());
  // Construct does not need this link, as it finds the prototype by type key; it is what makes
  // `instanceof HttpCli` work in scripts. Read-only and permanent, it cannot be pointed elsewhere
  // later.
  if (!JS_DefineProperty(cx, ctor_obj, "prototype", proto, JSPROP_PERMANENT | JSPROP_READONLY) ||
      !JS_DefineProperty(cx, proto, "constructor", ctor_obj, 0)) {
    throw std::runtime_error("cannot register HttpCli");
  }
}

}  // namespace ombrix::library
