/*
 * Checks how C++ functions, records and classes look from script code, and what a run reports when
 * native code throws. Fixture registers a fixed set of functions and the Remote class, runs a
 * script in a new Interpreter on a job thread, and gathers the values that reached C++ in one
 * list. After the run it appends the state of the last Remote built, so a test can compare script
 * results and native state in one ordered vector.
 */
#include "script/binding.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/engine.h"

namespace ombrix {
struct Sizes {
  std::string Name;
  std::int64_t Size = 0;
};
struct Remote {
  std::string Host = "localhost";
  Sizes Options{"opts", 7};
  // The result differs from the argument, so 22 for 21 shows that the call reached C++ and came
  // back.
  std::int64_t Connect(std::int64_t port) { return port + 1; }
};
}  // namespace ombrix

template <>
struct ombrix::script::Record<ombrix::Sizes> {
  // The text is the property name scripts use, and the order here is the key order: Object.keys on
  // such a record gives Name,Size.
  static constexpr auto fields = std::tuple{Field("Name", &Sizes::Name), Field("Size", &Sizes::Size)};
};

namespace ombrix::script {
namespace {

// Runs `source` with the test bindings; `seen` collects what C++ received.
struct Fixture {
  ProcessState process;
  DiscardingProgramLog log;
  std::vector<std::string> seen;
  // Not owning: the factory in Run hands the object over in a unique_ptr, so read this only while
  // that run's interpreter is alive.
  Remote* last_remote = nullptr;

  ScriptOutcome Run(const std::string& source) {
    ScriptOutcome outcome;
    testing::OnJobThread([&] {
      Interpreter in({.job_id = "job"}, process, log);
      in.Prepare([&](Binder& bind) {
        bind.Function("text", [this](const std::string& s) { seen.push_back(s); })
            .Function("integer", [this](std::int64_t n) { seen.push_back(std::to_string(n)); })
            .Function("flag", [this](bool b) { seen.push_back(b ? "true" : "false"); })
            .Function("record",
                      [] {
                        return Sizes{"a.txt", 42};
                      })
            .Function("records",
                      [] {
                        return std::vector<Sizes>{{"x", 1}, {"y", 2}};
                      })
            .Function("badName",
                      [] {
                        // The literal is split because a hex escape takes in all hex digits that
                        // follow, so the b would become part of it. A lone 0xFF byte is not valid
                        // UTF-8.
                        return std::string(
                            "a\xff"
                            "b");
                      })
            .Function("maybe",
                      [](bool some) { return some ? std::optional<std::string>("v") : std::nullopt; })
            .Function("jobID",
                      [](JobContext& job, const std::string& suffix) { return job.BoundJobID() + suffix; })
            .Function("end", []() -> bool { throw EndScript("ended by the library"); })
            .Function("fail", []() -> bool { throw std::runtime_error("disk on fire"); });
        bind.Class<Remote>("Remote",
                           [this](const std::string& host) {
                             auto r = std::make_unique<Remote>();
                             // A missing string argument arrives as the text "undefined", so new
                             // Remote() keeps the default host.
                             if (host != "undefined") r->Host = host;
                             last_remote = r.get();
                             return r;
                           })
            .Field("Host", &Remote::Host)
            .Field("Options", &Remote::Options)
            .Method("Connect", &Remote::Connect);
      });
      outcome = in.Run("bind.js", source);
      // Must stay inside the lambda, before the interpreter is destroyed. A script that builds no
      // Remote adds no entry here.
      if (last_remote)
        seen.push_back(last_remote->Host + "/" + last_remote->Options.Name + "/" +
                       std::to_string(last_remote->Options.Size));
    });
    return outcome;
  }
};

// The C++ parameter type picks the conversion. Integers truncate toward zero (-3.9 gives -3), text
// that is not wholly a number, NaN and a missing argument give 0, and 1e300 is clamped to the
// largest int64. Flags follow script truthiness, so the non-empty string '0' is true while the
// number 0 is false.
TEST(Binding, ConvertsArgumentsByDeclaredType) {
  Fixture f;
  auto outcome = f.Run(
      "text(); text(null); text(3.5); text({}); text('é');"
      "integer(3.9); integer(-3.9); integer('42'); integer('12abc'); integer(NaN); integer(); integer(1e300);"
      "flag(''); flag('0'); flag(0); flag({}); flag();");
  ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::Ok) << outcome.text;
  const std::vector<std::string> expected = {"undefined",
                                             "null",
                                             "3.5",
                                             "[object Object]",
                                             "é",  //
                                             "3",
                                             "-3",
                                             "42",
                                             "0",
                                             "0",
                                             "0",
                                             std::to_string(std::numeric_limits<std::int64_t>::max()),  //
                                             "false",
                                             "true",
                                             "false",
                                             "true",
                                             "false"};
  EXPECT_EQ(f.seen, expected);
}

// The script passes jobID just the suffix; the JobContext parameter is filled in by the binding.
// An empty optional becomes undefined, and the invalid byte from badName comes back as U+FFFD, the
// bytes EF BF BD.
TEST(Binding, ReturnsRecordsListsAndOptionalValues) {
  Fixture f;
  auto outcome = f.Run(
      "var r = record(); text(r.Name + ':' + r.Size + ':' + Object.keys(r).join(','));"
      "var l = records(); text(l.length + ':' + l[1].Name);"
      "text(maybe(true)); text(typeof maybe(false)); text(jobID('-x')); text(badName());");
  ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::Ok) << outcome.text;
  EXPECT_EQ(f.seen, (std::vector<std::string>{"a.txt:42:Name,Size", "2:y", "v", "undefined", "job-x",
                                              "a\xEF\xBF\xBD"
                                              "b"}));
}

// c.Options is a view of the C++ member, not a copy: writing '9' through the alias o changes the
// native Size to 9. The closing entry other/changed/9 is the one Run adds from C++ after the
// script ends. Calling Connect on a plain object throws an error that script code can catch.
TEST(Binding, NativeObjectsHaveLiveFieldsNestedRecordsAndMethods) {
  Fixture f;
  auto outcome = f.Run(
      "var c = new Remote('sftp.example');"
      "text(c.Host + ':' + c.Connect(21) + ':' + c.Options.Size);"
      "c.Host = 'other'; var o = c.Options; o.Size = '9'; c.Options.Name = 'changed';"
      "text(String(c instanceof Remote));"
      "try { Remote.prototype.Connect.call({}, 1); } catch (e) { text('refused'); }");
  ASSERT_EQ(outcome.kind, ScriptOutcome::Kind::Ok) << outcome.text;
  EXPECT_EQ(f.seen, (std::vector<std::string>{"sftp.example:22:7", "true", "refused", "other/changed/9"}));
}

// EndScript gives Ended and another std::exception gives InternalError, each with the exception's
// own message. Neither the catch nor the finally block may run, hence the empty list.
TEST(Binding, LibraryErrorsEndTheRunUncatchably) {
  struct Case {
    const char* call;
    ScriptOutcome::Kind kind;
    const char* text;
  };
  const Case cases[] = {{"end()", ScriptOutcome::Kind::Ended, "ended by the library"},
                        {"fail()", ScriptOutcome::Kind::InternalError, "disk on fire"}};
  for (const Case& c : cases) {
    Fixture f;
    auto outcome = f.Run(std::string("try { ") + c.call +
                         "; } catch (e) { text('caught'); } finally { text('finally'); }");
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.text, c.text);
    // The streamed front() is evaluated only when the check fails, so it is not called on an empty
    // list.
    EXPECT_TRUE(f.seen.empty()) << f.seen.front();
  }
}

}  // namespace
}  // namespace ombrix::script
