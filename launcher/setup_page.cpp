// The set-up page, the authority's certificate and the iOS profile, answered from memory.
#include "launcher/setup_page.h"

#include <cstring>

#include "launcher/command_line.h"

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t line = 0;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const unsigned b0 = static_cast<unsigned char>(bytes[i]);
        const unsigned b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const unsigned b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
        const unsigned group = b0 << 16 | b1 << 8 | b2;
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
        if (++line == 16 && i + 3 < bytes.size()) {
            out += "\n\t\t\t";
            line = 0;
        }
    }
    return out;
}

// A UUID made of 16 bytes of the fingerprint (from `first`, in hex digits), so the profile and its
// payload keep their identity from one download to the next.
std::string uuid_from(const std::string& fingerprint, size_t first) {
    std::string hex;
    for (char c : fingerprint) {
        if (c != ':') hex += c;
    }
    hex = hex.substr(first < hex.size() ? first : 0, 32);
    if (hex.size() < 32) hex.append(32 - hex.size(), '0');
    hex[12] = '4';  // a random-form UUID, as the digest bits are
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

const char page_head[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Trust this server - zelvio Testing Server</title>
<style>
body { font: 16px/1.45 -apple-system, system-ui, sans-serif; margin: 0 auto; max-width: 40em; padding: 1em; color: #222; }
h1 { font-size: 1.35em; margin: 0 0 .5em; }
h2 { font-size: 1.1em; margin: 1.4em 0 .3em; }
a.button, button { display: inline-block; font: inherit; padding: .55em 1em; margin: .3em 0; border-radius: .4em;
  border: 0; background: #1a5fb4; color: #fff; text-decoration: none; }
code, .fingerprint { font-family: ui-monospace, Menlo, Consolas, monospace; word-break: break-all; }
.fingerprint { background: #f2f2f2; padding: .5em; border-radius: .3em; }
#status { padding: .7em; border-radius: .4em; background: #fff4ce; }
.trusted #status { background: #d6f5d6; }
.checking #steps { display: none; }
ol { padding-left: 1.4em; }
li { margin: .25em 0; }
</style>
</head>
<body>
<h1>Trust this server</h1>
<p id="status">This page checks whether this device trusts the server's HTTPS certificate.
The steps below make it do so, once.</p>
)";

const char page_script[] = R"(<script>
(function () {
  var next = location.search.slice(1);
  if (next.charAt(0) !== '/' || next.charAt(1) === '/' || next.indexOf('\\') >= 0) next = '/';
  var secure = 'https://' + location.host;
  var status = document.getElementById('status');
  document.getElementById('next').textContent = secure + next;
  function check() {
    document.body.className = 'checking';
    status.textContent = 'Checking whether this device trusts the server\u2026';
    var controller = window.AbortController ? new AbortController() : null;
    var timer = setTimeout(function () { if (controller) controller.abort(); }, 10000);
    fetch(secure + '/', { method: 'HEAD', mode: 'no-cors', cache: 'no-store',
                          signal: controller ? controller.signal : undefined }).then(function () {
      clearTimeout(timer);
      document.body.className = 'trusted';
      status.textContent = 'This device trusts the server. Opening ' + secure + next + '\u2026';
      location.replace(secure + next);
    }, function () {
      clearTimeout(timer);
      document.body.className = 'untrusted';
      status.textContent = 'This device does not trust the server yet. Follow the steps for your device, then check again.';
    });
  }
  document.getElementById('again').onclick = check;
  check();
})();
</script>
)";

}  // namespace

std::string setup_page_html(const setup_authority& authority) {
    const std::string name = escaped(authority.name);
    std::string page = page_head;
    page += R"(<div id="steps">
<p>Once the device trusts the authority below, every HTTPS address of this server opens without a
warning, service workers register and secure WebSockets connect, and it stays so when the
computer's address changes. The page to open then: <code id="next"></code></p>
<p><button id="again" type="button">Check again</button></p>

<h2>iPhone and iPad</h2>
<ol>
<li>Open this page in Safari and tap <a class="button" href=")";
    page += profile_download_path;
    page += R"(">Download the profile</a>, then Allow.</li>
<li>Open Settings, tap <b>Profile Downloaded</b> (or General, VPN &amp; Device Management), tap
<b>Install</b> and enter your passcode.</li>
<li>Open Settings, General, About, <b>Certificate Trust Settings</b> and turn on full trust for
<b>)" + name + R"(</b>.</li>
<li>Come back here and tap Check again.</li>
</ol>

<h2>Android</h2>
<ol>
<li>Tap <a class="button" href=")";
    page += authority_download_path;
    page += R"(">Download the certificate</a>.</li>
<li>Open Settings, Security (on some phones Security &amp; privacy, More security settings),
<b>Encryption &amp; credentials</b>, <b>Install a certificate</b>, <b>CA certificate</b>, tap
Install anyway and choose the downloaded <code>zelviotestingserver.crt</code>.</li>
<li>Come back here and tap Check again.</li>
</ol>

<h2>Computers</h2>
<p>Download <a href=")";
    page += authority_download_path;
    page += R"(">the certificate</a>, then:</p>
<ul>
<li><b>Windows:</b> open the file, Install Certificate, Current User, Place all certificates in the
following store: <b>Trusted Root Certification Authorities</b>.</li>
<li><b>macOS:</b> open the file to add it to the login keychain, open it in Keychain Access, Trust,
When using this certificate: <b>Always Trust</b>.</li>
<li><b>Linux:</b> Chrome and Chromium: Settings, Privacy and security, Security, Manage certificates,
Authorities, Import, trust it for identifying websites (or
<code>certutil -d sql:$HOME/.pki/nssdb -A -t C,, -n zelviotestingserver -i zelviotestingserver.crt</code>).
For the whole system: copy it to <code>/usr/local/share/ca-certificates/</code> and run
<code>update-ca-certificates</code>.</li>
<li><b>Firefox</b> keeps its own store on every system: Settings, Privacy &amp; Security,
Certificates, View Certificates, Authorities, Import, Trust this CA to identify websites.</li>
</ul>
</div>

<h2>Before you trust it</h2>
<p>This page came over plain HTTP, so whoever controls the network could have sent another one.
Compare this SHA-256 fingerprint with the one the server's console shows (iOS shows it in the
profile's details, under the certificate), and set a device up only on a network you trust.</p>
<p class="fingerprint">)";
    page += escaped(authority.fingerprint);
    page += R"(</p>
<p>The authority, <b>)" + name + R"(</b>, is this computer's own. It can sign only local names and
addresses (localhost, names ending in .local, .lan, .internal or home.arpa, the computer's own
name, and private, loopback and link-local addresses), so it can never stand in for a real site,
even if its key were copied.</p>
)";
    page += page_script;
    page += "</body>\n</html>\n";
    return page;
}

std::string setup_profile(const setup_authority& authority) {
    const std::string name = escaped(authority.name);
    const std::string profile_uuid = uuid_from(authority.fingerprint, 0);
    const std::string payload_uuid = uuid_from(authority.fingerprint, 32);
    std::string id;
    for (char c : authority.fingerprint) {
        if (c != ':' && id.size() < 16) id += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>PayloadContent</key>
	<array>
		<dict>
			<key>PayloadCertificateFileName</key>
			<string>zelviotestingserver.crt</string>
			<key>PayloadContent</key>
			<data>
			)" + base64(authority.der) + R"(
			</data>
			<key>PayloadDescription</key>
			<string>Adds the local certificate authority of )" + std::string(program_title) + R"(</string>
			<key>PayloadDisplayName</key>
			<string>)" + name + R"(</string>
			<key>PayloadIdentifier</key>
			<string>zelviotestingserver.authority.)" + id + R"(.certificate</string>
			<key>PayloadType</key>
			<string>com.apple.security.root</string>
			<key>PayloadUUID</key>
			<string>)" + payload_uuid + R"(</string>
			<key>PayloadVersion</key>
			<integer>1</integer>
		</dict>
	</array>
	<key>PayloadDescription</key>
	<string>Lets this device trust the HTTPS certificates of )" + std::string(program_title) + R"( on one computer. Its authority signs only local names and addresses.</string>
	<key>PayloadDisplayName</key>
	<string>)" + name + R"(</string>
	<key>PayloadIdentifier</key>
	<string>zelviotestingserver.authority.)" + id + R"(</string>
	<key>PayloadRemovalDisallowed</key>
	<false/>
	<key>PayloadType</key>
	<string>Configuration</string>
	<key>PayloadUUID</key>
	<string>)" + profile_uuid + R"(</string>
	<key>PayloadVersion</key>
	<integer>1</integer>
</dict>
</plist>
)";
}

std::string setup_address(const std::string& https_target) {
    std::string rest = https_target;
    if (rest.starts_with("https://")) rest = rest.substr(8);
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string next = slash == std::string::npos ? "" : rest.substr(slash);
    std::string address = "http://" + authority + setup_page_path;
    if (!next.empty() && next != "/") address += "?" + next;
    return address;
}

namespace {

std::string page_answer, certificate_answer, profile_answer;

}  // namespace

void use_setup_pages(const setup_authority& authority) {
    page_answer = setup_page_html(authority);
    certificate_answer = authority.der;
    profile_answer = setup_profile(authority);
}

const char* serve_setup_page(const char* path, const char** content_type, size_t* size_out) {
    const std::string* answer = nullptr;
    if (std::strcmp(path, setup_page_path) == 0) {
        answer = &page_answer;
        *content_type = "text/html; charset=utf-8";
    } else if (std::strcmp(path, authority_download_path) == 0) {
        answer = &certificate_answer;
        *content_type = "application/x-x509-ca-cert";
    } else if (std::strcmp(path, profile_download_path) == 0) {
        answer = &profile_answer;
        *content_type = "application/x-apple-aspen-config";
    }
    if (answer == nullptr || answer->empty()) return nullptr;
    *size_out = answer->size();
    return answer->data();
}
