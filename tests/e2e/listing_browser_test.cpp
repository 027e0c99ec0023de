// The listing page in a real browser: headless Chromium loads a folder's listing from the built
// program, a small page of our own drives it in a frame (clicks on the column titles, the DOM and
// computed styles read back), and a screenshot is kept under the build folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr char chromium_path[] = "/usr/bin/chromium";
constexpr int64_t fixed_time = 1700000000;

struct gallery_file {
    const char* name;
    uintmax_t size;
};

// Sizes are all different, so a size order is complete.
const gallery_file gallery[] = {
    {"panorama.html", 2400},     {"style.css", 800},        {"app.js", 15000},        {"data.json", 300},
    {"preview.jpg", 250000},     {"logo.png", 4200},        {"theme.mp3", 3200000},   {"intro.mp4", 12000000},
    {"manual.pdf", 540000},      {"readme.txt", 1200},      {"archive.zip", 2000000}, {"a&b <c>.txt", 77},
    {"C# notes", 640},           {"100%.png", 9100},        {"\"quoted\"", 12},
};

void set_time(const std::string& path, int64_t seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, '|');) parts.push_back(part);
    return parts;
}

// The frame page: loads the listing, records what a reader sees, clicks Name, Name, Size, and
// writes everything as "key=value" lines into #out when done.
constexpr char harness_page[] = R"html(<!DOCTYPE html>
<html><body><pre id="out">pending</pre>
<iframe id="frame" src="/gallery/" width="1000" height="800"></iframe>
<script>
const frame = document.getElementById('frame');
const clicks = ['th.th_name a', 'th.th_name a', 'th.th_size a'];
const lines = [];
let step = 0;
function marker(th) {
  if (th.querySelector('div.sort.sort_dn')) return th.className + ':dn';
  if (th.querySelector('div.sort.sort_up')) return th.className + ':up';
  return th.className + ':';
}
function style(d, selector, property) {
  const element = d.querySelector(selector);
  return element ? d.defaultView.getComputedStyle(element).getPropertyValue(property) : 'missing';
}
frame.addEventListener('load', () => {
  const d = frame.contentDocument;
  const links = [...d.querySelectorAll('td.td_name a')];
  lines.push('step' + step + '.search=' + d.location.search);
  lines.push('step' + step + '.names=' + links.map(a => a.textContent).join('|'));
  lines.push('step' + step + '.markers=' + [...d.querySelectorAll('th')].map(marker).join(','));
  if (step === 0) {
    lines.push('title=' + d.title);
    lines.push('location=' + d.querySelector('.loc_server').textContent);
    lines.push('location_links=' + [...d.querySelectorAll('.loc_server a')].map(a => a.pathname).join('|'));
    lines.push('local=' + d.querySelector('.loc_local').textContent);
    lines.push('targets=' + links.map(a => a.pathname).join('|'));
    lines.push('icons=' + [...d.querySelectorAll('td.td_icon div')].map(e => e.className).join('|'));
    lines.push('types=' + [...d.querySelectorAll('td.td_type')].map(e => e.textContent).join('|'));
    lines.push('sizes=' + [...d.querySelectorAll('td.td_size')].map(e => e.textContent).join('|'));
    lines.push('hilight=' + [...d.querySelectorAll('tr.hilight td.td_name')].map(e => e.textContent).join('|'));
    const sheet = d.querySelector('link[rel=stylesheet]').sheet;
    let rules = -1;
    try { rules = sheet ? sheet.cssRules.length : -1; } catch (e) { rules = -2; }
    lines.push('sheet_rules=' + rules);
    lines.push('style.body_background=' + style(d, 'body', 'background-color'));
    lines.push('style.page_width=' + style(d, '.pageinner', 'width'));
    lines.push('style.table_collapse=' + style(d, 'table.listing', 'border-collapse'));
    lines.push('style.table_font=' + style(d, 'table.listing', 'font-family'));
    lines.push('style.icon_dir=' + style(d, 'div.icon.ico_dir', 'background-image').slice(0, 22));
    lines.push('style.icon_width=' + style(d, 'div.icon.ico_dir', 'width'));
    lines.push('style.marker=' + style(d, 'div.sort.sort_dn', 'background-image').slice(0, 22));
    lines.push('style.no_marker=' + style(d, 'th.th_name div.sort', 'background-image'));
    lines.push('style.hilight_weight=' + style(d, 'tr.hilight td.td_name a', 'font-weight'));
  }
  if (step < clicks.length) {
    d.querySelector(clicks[step]).click();
    ++step;
  } else {
    document.getElementById('out').textContent = encodeURIComponent(lines.join('\n'));
  }
});
</script></body></html>
)html";

class listing_browser : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(chromium_path, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
        int64_t when = fixed_time;
        for (const gallery_file& f : gallery) {
            std::string path = root.write("gallery/" + std::string(f.name), "");
            fs::resize_file(path, f.size);  // sparse: sizes without the bytes
            set_time(path, when += 7 * 3600 + 1234);
        }
        set_time(root.write("gallery/images/view.png", ""), fixed_time);
        set_time(root.write("gallery/my docs/notes.txt", ""), fixed_time);
        set_time(root.make_folder("gallery/images"), fixed_time + 86400);
        set_time(root.make_folder("gallery/my docs"), fixed_time + 2 * 86400);
        root.write("gallery/.hidden", "");
        root.write("harness/run.html", harness_page);

        program = std::make_unique<running_program>(
            std::vector<std::string>{"-root=" + root.path(), "-open=no", "-port=127.0.0.1:0"});
        ASSERT_TRUE(program->wait_for_output("Close this window")) << program->output();
        port = port_after(program->output(), "Server address");
        ASSERT_GT(port, 0) << program->output();
    }

    // Runs Chromium on a page of the program (127.0.0.1 only) with extra arguments.
    int chromium(const std::string& target, const std::string& extra, std::string* output) {
        std::string profile = profiles.path() + "/p" + std::to_string(++runs);
        std::string command = "timeout 120 " + headless_chromium(chromium_path, profile) + " --hide-scrollbars " +
                              extra + " " +
                              shell_quote("http://127.0.0.1:" + std::to_string(port) + target);
        std::string both;
        int status = run_command(command + " 2>/dev/null", &both);
        if (output != nullptr) *output = both;
        return status;
    }

    // The key=value lines the frame page wrote.
    std::map<std::string, std::string> run_harness() {
        std::string dom;
        int status = chromium("/harness/run.html", "--virtual-time-budget=20000 --dump-dom", &dom);
        std::map<std::string, std::string> values;
        EXPECT_EQ(status, 0) << dom.substr(0, 2000);
        return page_report(dom);
    }

    bool stylesheet_served() {
        http_answer answer =
            parse_answer(exchange(port, "GET /zelviotestingserver.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        return answer.status == 200 && answer.body.size() > 100;
    }

    temp_folder root;
    temp_folder profiles;
    std::unique_ptr<running_program> program;
    int port = 0;
    int runs = 0;
};

const char* const names_ascending =
    "Parent directory|images|my docs|\"quoted\"|100%.png|a&b <c>.txt|app.js|archive.zip|C# notes|data.json|"
    "intro.mp4|logo.png|manual.pdf|panorama.html|preview.jpg|readme.txt|style.css|theme.mp3";
const char* const names_descending =
    "Parent directory|my docs|images|theme.mp3|style.css|readme.txt|preview.jpg|panorama.html|manual.pdf|"
    "logo.png|intro.mp4|data.json|C# notes|archive.zip|app.js|a&b <c>.txt|100%.png|\"quoted\"";
// Size first, ascending; names still descending, which keeps the folders reversed.
const char* const names_by_size =
    "Parent directory|my docs|images|\"quoted\"|a&b <c>.txt|data.json|C# notes|style.css|readme.txt|"
    "panorama.html|logo.png|100%.png|app.js|preview.jpg|manual.pdf|archive.zip|theme.mp3|intro.mp4";

TEST_F(listing_browser, reader_sees_the_folder_and_column_clicks_resort_it) {
    std::map<std::string, std::string> seen = run_harness();
    ASSERT_FALSE(seen.empty());

    EXPECT_EQ(seen["title"], "gallery");
    EXPECT_EQ(seen["location"], "Location: /gallery/");
    EXPECT_EQ(seen["location_links"], "/gallery/");
    EXPECT_EQ(seen["local"], "Local Folder: " + root.path() + "/gallery/");
    // The launcher's order: folders first, then by type.
    EXPECT_EQ(seen["step0.markers"], "th_name:,th_type:dn,th_size:,th_date:");
    EXPECT_EQ(seen["step0.names"].substr(0, 31), "Parent directory|images|my docs");
    EXPECT_EQ(seen["step0.names"].find(".hidden"), std::string::npos);
    // Names with markup, "#", "%" and quotes are shown as written and link to themselves.
    std::vector<std::string> targets = split(seen["targets"]);
    for (const char* target : {"/gallery/a%26b%20%3cc%3e.txt", "/gallery/C%23%20notes", "/gallery/100%25.png",
                               "/gallery/%22quoted%22", "/gallery/my%20docs/", "/gallery/images/", "/"}) {
        EXPECT_NE(std::find(targets.begin(), targets.end(), target), targets.end())
            << target << " in " << seen["targets"];
    }
    EXPECT_EQ(seen["hilight"], "panorama.html");
    EXPECT_NE(seen["icons"].find("icon ico_pdir|icon ico_dir|icon ico_dir|"), std::string::npos) << seen["icons"];
    for (const char* icon : {"ico_html", "ico_css", "ico_js", "ico_img", "ico_pic", "ico_snd", "ico_mov", "ico_pdf",
                             "ico_txt", "ico_zip", "ico_def"}) {
        EXPECT_NE(seen["icons"].find(icon), std::string::npos) << icon;
    }
    EXPECT_NE(seen["sizes"].find("11.4M"), std::string::npos) << seen["sizes"];

    EXPECT_EQ(seen["step1.search"], "?sort=name");
    EXPECT_EQ(seen["step1.markers"], "th_name:dn,th_type:,th_size:,th_date:");
    EXPECT_EQ(seen["step1.names"], names_ascending);
    EXPECT_EQ(seen["step2.markers"], "th_name:up,th_type:,th_size:,th_date:");
    EXPECT_EQ(seen["step2.names"], names_descending);
    EXPECT_EQ(seen["step3.search"], "?sort=size");
    EXPECT_EQ(seen["step3.markers"], "th_name:,th_type:,th_size:dn,th_date:");
    EXPECT_EQ(seen["step3.names"], names_by_size);
}

TEST_F(listing_browser, stylesheet_applies_to_the_page) {
    if (!stylesheet_served()) GTEST_SKIP() << "the built-in stylesheet is not part of this build";
    std::map<std::string, std::string> seen = run_harness();
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(std::atoi(seen["sheet_rules"].c_str()), 10) << seen["sheet_rules"];
    EXPECT_EQ(seen["style.body_background"], "rgb(247, 247, 247)");
    EXPECT_EQ(seen["style.page_width"], "728px");
    EXPECT_EQ(seen["style.table_collapse"], "collapse");
    EXPECT_NE(seen["style.table_font"].find("sans-serif"), std::string::npos) << seen["style.table_font"];
    // Icons and sort markers are drawn by the stylesheet from the class names the page writes.
    EXPECT_EQ(seen["style.icon_dir"], "url(\"data:image/png;ba") << seen["style.icon_dir"];
    EXPECT_EQ(seen["style.icon_width"], "16px");
    EXPECT_EQ(seen["style.marker"], "url(\"data:image/png;ba") << seen["style.marker"];
    EXPECT_EQ(seen["style.no_marker"], "none");
    EXPECT_EQ(seen["style.hilight_weight"], "700");
}

TEST_F(listing_browser, screenshot_is_kept_under_the_build_folder) {
    fs::path artifacts = fs::path(program_path()).parent_path() / "artifacts";
    fs::create_directories(artifacts);
    fs::path shot = artifacts / "listing_page.png";
    fs::remove(shot);
    std::string output;
    int status = chromium("/gallery/", "--window-size=1000,800 --screenshot=" + shell_quote(shot.string()), &output);
    EXPECT_EQ(status, 0) << output;
    ASSERT_TRUE(fs::exists(shot));
    EXPECT_GT(fs::file_size(shot), 10000u);
    std::ifstream file(shot, std::ios::binary);
    char signature[8] = {};
    file.read(signature, sizeof signature);
    EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
