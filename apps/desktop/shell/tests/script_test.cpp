/*
 * Compares the text of the scripts the shell builds for its pages, without running them. The
 * builders put labels, event names and payloads inside string literals, so the quoting cases come
 * first and the later tests look for the same escapes in whole scripts.
 */
#include "desktop/shell/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiv_desktop::shell;

TEST(ShellScript, QuotesTextAsAStringLiteralOfBothJsonAndScript) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Only what would break a literal or its surroundings is escaped: "</script>" becomes
  // "<\/script>" while "a/b" keeps its slash, and U+2028 becomes six ASCII characters while the
  // bytes of "é" pass unchanged. The zero-byte case gives its length, 3 + 1 + 4 = 8, because a
  // plain C string would end at "nul".
  for (const auto& c : std::initializer_list<Case>{
           {"plain", "\"plain\""},
           {"", "\"\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"back\\slash", "\"back\\\\slash\""},
           {"line\nbreak\r\ttab", "\"line\\nbreak\\r\\ttab\""},
           {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
           {"\x1f", "\"\\u001f\""},
           {"</script><script>", "\"<\\/script><script>\""},
           {"a/b", "\"a/b\""},
           {"\xe2\x80\xa8 and \xe2\x80\xa9", "\"\\u2028 and \\u2029\""},
           {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
       }) {
    EXPECT_EQ(json_quote(c.text), c.quoted) << c.text;
  }
}

TEST(ShellScript, InjectedScriptCarriesTheWindowsOwnValues) {
  auto script = injected_script("stage-video", "2.50.6", "http://127.0.0.1:40123/s3cr3t/");
  EXPECT_NE(script.find("label: \"stage-video\""), std::string::npos);
  EXPECT_NE(script.find("version: \"2.50.6\""), std::string::npos);
  EXPECT_NE(script.find("mediaBase: \"http://127.0.0.1:40123/s3cr3t/\""), std::string::npos);
  EXPECT_NE(script.find("name: \"WebKitGTK\""), std::string::npos);
  EXPECT_EQ(script.find("__LABEL__"), std::string::npos);
  EXPECT_EQ(script.find("__MEDIA__"), std::string::npos);
}

TEST(ShellScript, EventPayloadTravelsAsTextTheHostileNameQuoted) {
  auto script = event_script("x\"); alert(1); (\"", "{\"a\":1}");
  EXPECT_EQ(script,
            "(() => { const s = window.__TESKA_SHELL__; if (!s) return; s.emit(\"x\\\"); alert(1); (\\\"\", "
            "JSON.parse(\"{\\\"a\\\":1}\")); })();");
  // An empty payload is sent as null, since JSON.parse throws on empty text.
  EXPECT_NE(event_script("e", "").find("JSON.parse(\"null\")"), std::string::npos);
}

TEST(ShellScript, SeveralEventPayloadsTravelAsTextInOneScript) {
  const std::vector<std::string> payloads{"{\"a\":1}", "</script>", ""};
  // Each payload is parsed in its own try: the second is not JSON, so it is logged and skipped,
  // and the third still arrives as null.
  EXPECT_EQ(events_script("x\"", payloads),
            "(() => { const s = window.__TESKA_SHELL__; if (!s) return; for (const p of [\"{\\\"a\\\":1}\", "
            "\"<\\/script>\", \"null\"]) { let v; try { v = JSON.parse(p); } catch (e) { console.error(e); "
            "continue; } s.emit(\"x\\\"\", v); } })();");
}
