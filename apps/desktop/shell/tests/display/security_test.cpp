// What the pages can reach: their own files, the program's schemes, the four About addresses;
// never another page, a file, or text run as code.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>

#include "apps/desktop/shell/tests/support/support.hpp"
#include "desktop/shell/config.hpp"
#include "tests/support/capture_log.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_desktop::shell;
using namespace kiv_desktop::shell::testing;

namespace {

// Builds a whole WAV file in memory and writes it in one go. The 4000 frames at 8000 per second
// last half a second, which is the "loaded 0.5" that the media test expects. The folder must
// already exist, because an output stream does not create folders.
void write_tone(const std::filesystem::path& path) {
  // Half a second of a 440 Hz tone, 16-bit mono at 8 kHz.
  const std::uint32_t rate = 8000, frames = 4000;
  // Each frame takes two bytes, so this ends up holding 8000 bytes.
  std::string data;
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The constants are multiplied as doubles before i comes in, so the product cannot wrap as an
    // unsigned integer would. The peak of 8000 stays well inside the 16-bit range.
    auto s = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / rate));
    // WAV samples are stored low byte first: -2 is 0xfffe and goes out as fe, ff.
    data.push_back(static_cast<char>(s & 0xff));
    data.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  // Spells out little-endian bytes by shifting, so the result does not depend on the machine's own
  // byte order. For example, 8000 is 0x1f40 and becomes 40 1f 00 00.
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                       static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
  };
  auto u16 = [](std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  };
  // The RIFF size counts what follows its own field: 36 header bytes plus 8000 of data gives 8036.
  // The format block is 16 bytes long: PCM, one channel, 8000 frames and 16000 bytes per second, 2
  // bytes per frame, 16 bits per sample. A wrong size or order here would make the player reject
  // the file or report another duration.
  std::string wav = "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) +
                    u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" +
                    u32(static_cast<std::uint32_t>(data.size())) + data;
  // Binary mode keeps the bytes as they are. The temporary stream is destroyed at the end of the
  // statement, so the file is flushed and closed before the caller goes on.
  std::ofstream(path, std::ios::binary) << wav;
}

// Lets the kernel pick a loopback port by binding to port 0, then reads back which one it chose.
// The socket is closed before returning so that the server started next can bind the same number.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the structure leaves the port at 0, which is what asks for a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname reads this as the size of the buffer and overwrites it with the size used, so it
  // must be set beforehand.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is kept in network byte order and has to be swapped back before it is used as a
  // number.
  return ntohs(address.sin_port);
}

// The server is a separate process that needs time before it listens, so this tries to connect
// until one attempt succeeds. A false result means the wait ended without a connection.
bool wait_for_port(int port) {
  return pump_until([port] {
    // A new socket for each attempt, closed whatever the outcome: one whose connect failed cannot
    // be relied on for another try, and repeated polling would otherwise use up descriptors.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return up;
  });
}

// Matches the logged address exactly. The log keeps entries from earlier attempts, so the message
// alone would not tell which navigation was refused. Callers poll it, because the refusal is
// logged some time after the script has returned.
bool refused(teska_testing::CaptureLog& log, const std::string& address) {
  for (const auto& e : log.with_message("a navigation away from the program's pages was refused"))
    if (e.field("address") == address) return true;
  return false;
}

}  // namespace

TEST(ShellSecurityOnDisplay, NavigationAwayFromTheProgramsPagesIsRefused) {
  // Declared before the shell, so it is already capturing when the shell starts and is destroyed
  // after it.
  teska_testing::ScopedCaptureLog log;
  ShellUnderTest t;
  t.open(test_window("main"));
  auto* view = t.view("main");
  for (const char* address : {"https://example.org/", "about:blank", "data:text/html,<p>x</p>"}) {
    // Assigning location.href just starts a navigation, so the script can still return its value
    // before the decision is made.
    ASSERT_TRUE(run_js(view, std::string("location.href = '") + address + "'; return true;"));
    EXPECT_TRUE(pump_until([&] { return refused(*log, address); })) << address;
    // A log entry alone would not prove that the page stayed, so the view's address is checked as
    // well.
    EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/index.html") << address;
  }
  // WebKit itself refuses a secure page's move to a local file, before asking: the page stays.
  ASSERT_TRUE(run_js(view, "location.href = 'file:///etc/hostname'; return true;"));
  // A second script must still get an answer, which shows that the page is alive after the
  // attempt.
  ASSERT_TRUE(run_js(view, "return true;"));
  // Reading the address during a load could show a passing state, so wait for the view to settle.
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "app://localhost/index.html");
  // Asks the page itself as well as the view. Script results come back as JSON text, hence the
  // quotes inside the expected string.
  EXPECT_EQ(run_js(view, "return location.href;").value_or(""), "\"app://localhost/index.html\"");
  // No window of its own either, and no frame of another origin.
  auto r = run_js(view,
                  "const w = window.open('https://example.org/popup');"
                  "const f = document.createElement('iframe'); f.src = 'https://example.org/frame';"
                  "document.body.appendChild(f);"
                  "return w === null;");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "true");
  // The violation is recorded after the script that added the frame has finished, so the page's
  // record is polled. A failed script run counts as "not yet".
  EXPECT_TRUE(pump_until([&] {
    auto v = run_js(view,
                    "return window.__record.violations.some((v) => v.directive === 'frame-src' && "
                    "v.blocked.startsWith('https://example.org'));");
    return v && *v == "true";
  }));
  EXPECT_FALSE(t.shell->has_window(""));

  // The program's own pages still load: the stage view of the same page.
  ASSERT_TRUE(run_js(view, "location.href = '/index.html#video'; return true;"));
  // Comparing through string_view compares the characters; two plain C strings would be compared
  // by pointer.
  EXPECT_TRUE(pump_until(
      [&] { return std::string_view(webkit_web_view_get_uri(view)) == "app://localhost/index.html#video"; }));
}

TEST(ShellSecurityOnDisplay, PolicyAllowsOwnFilesDataImagesAndInlineStylesOnly) {
  // Nothing in this test listens on this port: the address just has to find its way into the
  // policy.
  ShellUnderTest t({}, [](ShellOptions& o) { o.media_base = "http://127.0.0.1:40123/s3cr3t/"; });
  t.open(test_window("main"));
  auto* view = t.view("main");
  EXPECT_STREQ(webkit_web_view_get_default_content_security_policy(view),
               content_security_policy("http://127.0.0.1:40123").c_str());

  // The image may have finished loading before the script runs, and waiting for a load event that
  // has already fired would hang, so complete is checked first. The eval and fetch attempts turn
  // their exceptions into names, so that one refusal does not end the script. The remote image is
  // not awaited; its refusal is looked up in the violation record further down.
  auto r = run_js(view,
                  "const img = document.getElementById('data-image');"
                  "if (!img.complete) await new Promise((ok) => img.addEventListener('load', ok));"
                  "let evalOutcome;"
                  "try { eval('1 + 1'); evalOutcome = 'ran'; } catch (e) { evalOutcome = e.name; }"
                  "let fetchOutcome;"
                  "try { await fetch('http://127.0.0.1:9/x.json'); fetchOutcome = 'fetched'; }"
                  " catch (e) { fetchOutcome = e.name; }"
                  "const remote = document.createElement('img'); remote.src = 'http://127.0.0.1:9/late.png';"
                  "document.body.appendChild(remote);"
                  "return {inline: window.__inlineScriptRan === undefined,"
                  " dataImage: img.naturalWidth,"
                  " style: getComputedStyle(document.getElementById('styled')).color,"
                  " evalOutcome, fetchOutcome};");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  EXPECT_TRUE(j["inline"].boolean()) << "an inline script ran";
  // An image that was blocked or could not be decoded would report a width of 0.
  EXPECT_EQ(j["dataImage"].num(), 1);
  EXPECT_EQ(j["style"].str(), "rgb(1, 2, 3)");
  EXPECT_EQ(j["evalOutcome"].str(), "EvalError");
  // fetch rejects with TypeError both for a policy refusal and for a dead port. The connect-src
  // check below is what tells the two apart.
  EXPECT_EQ(j["fetchOutcome"].str(), "TypeError");

  auto violated = [&](const std::string& directive, const std::string& blocked) {
    auto v = run_js(view, "return window.__record.violations.some((v) => v.directive === '" + directive +
                              "' && v.blocked.startsWith('" + blocked + "'));");
    return v && *v == "true";
  };
  EXPECT_TRUE(pump_until([&] { return violated("img-src", "http://127.0.0.1:9"); }));
  EXPECT_TRUE(pump_until([&] { return violated("connect-src", "http://127.0.0.1:9"); }));
}

TEST(ShellSecurityOnDisplay, AppSchemeServesTheTableWithItsTypesAndNothingElse) {
  ShellUnderTest t;
  t.open(test_window("main"));
  auto r =
      run_js(t.view("main"),
             "const get = async (path) => { const res = await fetch(path);"
             " return {status: res.status, type: res.headers.get('Content-Type'), body: await res.text()}; };"
             "return {data: await get('/assets/data.json'), script: await get('/assets/app.js'),"
             " missing: await get('/assets/missing.js'), root: await get('/')};");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  EXPECT_EQ(j["data"]["status"].num(), 200);
  EXPECT_EQ(j["data"]["type"].str(), "application/json");
  // The body arrives as a string inside the result's JSON and needs parsing a second time.
  EXPECT_EQ(Json::parse(j["data"]["body"].str())["n"].num(), 42);
  EXPECT_EQ(j["script"]["type"].str(), "text/javascript");
  EXPECT_EQ(j["missing"]["status"].num(), 404);
  EXPECT_EQ(j["root"]["status"].num(), 200);
  // The root path must answer with the index page itself, recognised by its root element.
  EXPECT_NE(j["root"]["body"].str().find("<div id=\"root\">"), std::string::npos);
}

TEST(ShellSecurityOnDisplay, AProgramSchemeAnswersRangedReadsAcrossOrigins) {
  // Shared, because the handler stored in the options holds its own copy of the pointer while the
  // test reads the same list afterwards.
  auto requests = std::make_shared<std::vector<SchemeRequest>>();
  ShellUnderTest t({}, [requests](ShellOptions& o) {
    o.schemes.emplace_back("video", [requests](const SchemeRequest& request) {
      requests->push_back(request);
      SchemeResponse response;
      response.status = 206;
      response.reason = "Partial Content";
      response.content_type = "video/mp4";
      response.headers = {{"Content-Range", "bytes 2-5/10"},
                          {"Accept-Ranges", "bytes"},
                          {"Access-Control-Allow-Origin", "*"},
                          {"Access-Control-Expose-Headers", "Content-Range"}};
      response.body = "2345";
      return response;
    });
  });
  t.open(test_window("main"));
  auto r =
      run_js(t.view("main"),
             "const res = await fetch('video://localhost/asset-1', {headers: {Range: 'bytes=2-5'}});"
             "return {status: res.status, range: res.headers.get('Content-Range'), body: await res.text()};");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  EXPECT_EQ(j["status"].num(), 206);
  EXPECT_EQ(j["range"].str(), "bytes 2-5/10");
  EXPECT_EQ(j["body"].str(), "2345");
  // Exactly one entry: a preflight or a repeated read reaching the handler would show up here.
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ(requests->front().method, "GET");
  EXPECT_EQ(requests->front().path, "/asset-1");
  bool saw_range = false;
  // Other headers may be present too, so the list is searched for the one that the page set.
  for (const auto& [name, value] : requests->front().headers)
    saw_range |= name == "Range" && value == "bytes=2-5";
  EXPECT_TRUE(saw_range);
}

TEST(ShellSecurityOnDisplay, TheLinkOpenerOpensOnlyTheAboutAddresses) {
  auto opened = std::make_shared<std::vector<std::string>>();
  ShellUnderTest t({}, [opened](ShellOptions& o) {
    // Stands in for the system's opener, so no browser starts. It fails for one permitted address,
    // to show that the opener's error text reaches the page, and records the others.
    o.open_uri = [opened](const std::string& uri) -> std::expected<void, std::string> {
      if (uri == "https://teska.example.com/privacy")
        return std::unexpected(std::string("no browser is installed"));
      opened->push_back(uri);
      return {};
    };
  });
  t.open(test_window("main"));
  t.open(test_window("stage-video", "video"));
  // Each promise is turned into a plain object, so a rejection becomes a value and the remaining
  // calls still run. A success counts as ok just when it resolves to undefined.
  auto r = run_js(t.view("main"),
                  "const s = window.__TESKA_SHELL__;"
                  "const outcome = (p) => p.then((v) => ({ok: v === undefined}), (e) => ({err: e}));"
                  "return [await outcome(s.openExternal('https://teska.example.com/eula')),"
                  " await outcome(s.openExternal('mailto:support@teska.example.com')),"
                  " await outcome(s.openExternal('file:///etc/passwd')),"
                  " await outcome(s.openExternal('http://teska.example.com/')),"
                  " await outcome(s.openExternal('https://teska.example.com/privacy'))];");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  EXPECT_TRUE(j[0]["ok"].boolean());
  EXPECT_TRUE(j[1]["ok"].boolean());
  EXPECT_EQ(j[2]["err"].str(), "not allowed to open file:///etc/passwd");
  // This host is permitted over https; the scheme alone makes the difference.
  EXPECT_EQ(j[3]["err"].str(), "not allowed to open http://teska.example.com/");
  EXPECT_EQ(j[4]["err"].str(), "no browser is installed");
  // The stage window may use the opener too, here with the bare address without a path.
  auto stage = run_js(t.view("stage-video"),
                      "await window.__TESKA_SHELL__.openExternal('https://teska.example.com'); return true;");
  ASSERT_TRUE(stage.has_value()) << stage.error();
  // The two refused addresses must never have reached the opener, and the privacy page failed
  // before being recorded, which leaves three in call order.
  EXPECT_EQ(*opened,
            (std::vector<std::string>{"https://teska.example.com/eula", "mailto:support@teska.example.com",
                                      "https://teska.example.com"}));
}

TEST(ShellSecurityOnDisplay, MediaPlaysFromTheMediaServerOnly) {
  // A real loopback server holding a short tone; the same server under another name is another
  // origin, which the policy must refuse.
  teska_testing::TempDir dir;
  std::filesystem::create_directories(dir / "s3cr3t");
  write_tone(dir / "s3cr3t" / "tone.wav");
  int port = free_port();
  // Declared before the shell, so it is destroyed after it and the server outlives the page that
  // reads from it.
  Process server({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                  dir.path().string(), std::to_string(port)});
  ASSERT_TRUE(wait_for_port(port));
  std::string origin = "http://127.0.0.1:" + std::to_string(port);
  ShellUnderTest t({}, [&](ShellOptions& o) { o.media_base = origin + "/s3cr3t/"; });
  t.open(test_window("main"));
  // The promise resolves on either event and never rejects, so both outcomes can be returned
  // together. Metadata is enough to know the duration, so nothing has to be played.
  auto r = run_js(t.view("main"),
                  "const load = (src) => new Promise((ok) => {"
                  " const a = document.createElement('audio'); a.muted = true; a.preload = 'auto';"
                  " a.addEventListener('loadedmetadata', () => ok('loaded ' + a.duration.toFixed(1)));"
                  " a.addEventListener('error', () => ok('refused'));"
                  " a.src = src; document.body.appendChild(a); });"
                  "const base = window.__TESKA_SHELL__.mediaBase;"
                  "return {own: await load(base + 'tone.wav'),"
                  " other: await load(base.replace('127.0.0.1', 'localhost') + 'tone.wav')};");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto j = Json::parse(*r);
  EXPECT_EQ(j["own"].str(), "loaded 0.5");
  EXPECT_EQ(j["other"].str(), "refused");
}
