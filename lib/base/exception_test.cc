/*
 * Checks the printed forms of coded errors, their captured call stacks and how causes are found.
 * Expected text is built from source locations recorded at run time, so edits that move lines do
 * not break the tests. The stack checks do need debug information, since frames are matched by
 * source file and line.
 */
#include "base/exception.h"

#include <gtest/gtest.h>

#include <string>

namespace gw {
namespace {

// The frame text of a source location, as the maker's frame is written.
std::string FrameOf(const std::source_location& loc) {
  return Sprintf("\t\t%s\n\t%s:%d\n", loc.function_name(), loc.file_name(), static_cast<int>(loc.line()));
}

Error MakeCoded(const std::string& code, Error cause, std::source_location* where) {
  // Taken once and passed on explicitly; the default argument of New would record the line of that
  // call instead, and the caller's copy would differ.
  const std::source_location here = std::source_location::current();
  *where = here;
  return exception::New(code, std::move(cause), here);
}

TEST(Exception, TextForms) {
  std::source_location innerLoc, outerLoc;
  const Error root = Error::New("socket closed");
  const Error inner = MakeCoded("ErrInner", root, &innerLoc);
  const Error outer = MakeCoded("ErrOuter", inner, &outerLoc);

  EXPECT_EQ(inner.Text(), "ErrInner");
  EXPECT_EQ(Sprintf("%s", outer), "ErrOuter\n");
  EXPECT_EQ(Sprintf("%v", inner), "ErrInner\n" + FrameOf(innerLoc) + "socket closed\n");
  // The text ends in two newlines because each level adds one after its cause: the inner error
  // after "socket closed", the outer after the whole inner form.
  EXPECT_EQ(Sprintf("%v", outer),
            "ErrOuter\n" + FrameOf(outerLoc) + "ErrInner\n" + FrameOf(innerLoc) + "socket closed\n\n");
  // Eight characters cover the seven of the code and its newline.
  EXPECT_EQ(Sprintf("%v", exception::New("NoCause", Error())).substr(0, 8), "NoCause\n");
  EXPECT_TRUE(Sprintf("%v", exception::New("NoCause", Error())).ends_with("<nil>\n"));

  // %+v: every frame, the first being the maker, then the callers with their
  // source files and lines; the cause in its %+v form.
  const Exception* ex = exception::As(outer);
  ASSERT_NE(ex, nullptr);
  const auto& frames = ex->Callers();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_LE(frames.size(), 32u);
  EXPECT_EQ(frames[0].line, static_cast<int>(outerLoc.line()));
  // Without debug information this would name the binary or library, not the source file.
  EXPECT_TRUE(frames[1].file.ends_with("exception_test.cc")) << frames[1].file;
  EXPECT_NE(frames[1].function.find("TestBody"), std::string::npos) << frames[1].function;
  // The calling test body sits below MakeCoded in this file, so its line number is higher.
  EXPECT_GT(frames[1].line, static_cast<int>(outerLoc.line()));
  std::string all;
  for (const auto& f : frames) all += Sprintf("\t\t%s\n\t%s:%d\n", f.function, f.file, f.line);
  const std::string plus = Sprintf("%+v", outer);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // inner error's further frames are left unchecked.
  EXPECT_EQ(plus.rfind("ErrOuter\n" + all + "ErrInner\n" + FrameOf(innerLoc), 0), 0u) << plus;
  EXPECT_TRUE(plus.ends_with("socket closed\n\n")) << plus;

  EXPECT_EQ(ex->GetErrorCode(), "ErrOuter");
  EXPECT_EQ(ex->GetInnerError(), inner);
  EXPECT_TRUE(ex->GetData().empty());
  // The root is two causes down, so the walk must pass through the inner error.
  EXPECT_TRUE(outer.Is(root));
  EXPECT_EQ(exception::As(root), nullptr);
}

TEST(Exception, StackTraceNamesSourceLines) {
  const std::string trace = StackTrace();
  EXPECT_NE(trace.find("exception_test.cc:"), std::string::npos) << trace;
}

TEST(Error, PlainWrappedAndCoded) {
  const Error cause = Error::New("disk full");
  const struct {
    Error e;
    const char* text;
    const char* code;
  } cases[] = {
      {Errorf("write %s: %v", "a.txt", cause), "write a.txt: disk full", ""},
      {Error::Wrap("saving failed", cause), "saving failed", ""},
      {Error::Coded("LoggerInitFailed", "error in initializing logger x", cause),
       "LoggerInitFailed: error in initializing logger x", "LoggerInitFailed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Text(), c.text);
    // Unlike errors from exception::New, these print the same under both verbs, with no newline or
    // frames.
    EXPECT_EQ(Sprintf("%v|%s", c.e, c.e), std::string(c.text) + "|" + c.text);
    EXPECT_EQ(c.e.Code(), c.code);
  }
  EXPECT_TRUE(cases[1].e.Is(cause));
  EXPECT_TRUE(cases[2].e.Is(cause));
  EXPECT_FALSE(cases[0].e.Is(cause));  // Errorf embeds the text, not the error
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  EXPECT_TRUE(Error().ok());
}

}  // namespace
}  // namespace gw
