// The program's own authority and certificate (see auto_certificate.h). The authority: an ECDSA
// P-256 key, self-signed with SHA-256, 10 years, a CA for end certificates only (path length 0)
// whose critical name constraints permit only local names and addresses, so that its key, should
// it leak, cannot impersonate a real site. The certificate: ECDSA P-256, signed by it, 397 days,
// with the extensions iOS and Chrome ask for. The OpenSSL types are declared only; no OpenSSL
// header is needed.
#include "launcher/auto_certificate.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "launcher/command_line.h"
#include "launcher/name_constraints.h"
#include "platform/openssl_library.h"
#include "platform/platform.h"
#include "platform/user_files.h"


using namespace zelvio;

namespace {

struct evp_pkey;
struct evp_pkey_ctx;
struct x509;
struct x509_name;
struct x509_extension;
struct asn1_time;
struct asn1_integer;
struct evp_md;
struct bio;
struct bio_method;
struct bignum;

// Library constants; part of its stable interface.
constexpr int evp_pkey_ec = 408;                    // EVP_PKEY_EC (NID_X9_62_id_ecPublicKey)
constexpr int nid_prime256v1 = 415;                 // NID_X9_62_prime256v1
constexpr int op_paramgen_and_keygen = (1 << 1) | (1 << 2);
constexpr int ctrl_ec_paramgen_curve_nid = 0x1000 + 1;  // EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID
constexpr int nid_basic_constraints = 87;
constexpr int nid_key_usage = 83;
constexpr int nid_ext_key_usage = 126;
constexpr int nid_subject_alt_name = 85;
constexpr int nid_subject_key_identifier = 82;
constexpr int nid_authority_key_identifier = 90;
constexpr int nid_name_constraints = 666;
constexpr int nid_common_name = 13;
constexpr int mbstring_utf8 = 0x1000;
constexpr int x509_v_ok = 0;
constexpr int bio_ctrl_info = 3;                    // BIO_get_mem_data is this control
constexpr long seconds_per_day = 86400;
constexpr size_t largest_kept_file = 64 * 1024;     // ours are under 2 KiB

// The functions used, each looked up once when the libraries load and then called by its position.
#define CRYPTO_FUNCTIONS(X) \
    X(EVP_PKEY_CTX_new_id) X(EVP_PKEY_keygen_init) X(EVP_PKEY_CTX_ctrl) X(EVP_PKEY_keygen) \
    X(EVP_PKEY_CTX_free) X(EVP_PKEY_free) X(X509_new) X(X509_free) X(X509_set_version) \
    X(X509_get_serialNumber) X(BN_bin2bn) X(BN_to_ASN1_INTEGER) X(BN_free) X(RAND_bytes) \
    X(X509_getm_notBefore) X(X509_getm_notAfter) X(X509_gmtime_adj) X(X509_set_pubkey) \
    X(X509_get_subject_name) X(X509_NAME_add_entry_by_txt) X(X509_set_issuer_name) X(X509V3_EXT_conf_nid) \
    X(X509_add_ext) X(X509_EXTENSION_free) X(X509_sign) X(EVP_sha256) X(BIO_new) X(BIO_s_mem) X(BIO_ctrl) \
    X(BIO_free) X(BIO_new_mem_buf) X(PEM_write_bio_X509) X(PEM_write_bio_PrivateKey) X(PEM_read_bio_X509) \
    X(PEM_read_bio_PrivateKey) X(X509_check_private_key) X(X509_get0_notAfter) X(X509_get0_notBefore) \
    X(X509_cmp_time) X(X509_check_host) X(X509_check_ip_asc) X(X509_digest) X(ERR_clear_error) \
    X(X509_pubkey_digest) X(EVP_sha1) X(X509_verify) X(X509_get0_pubkey) X(X509_check_issued) X(i2d_X509) \
    X(X509_get_ext_by_NID) X(X509_get_ext) X(X509_EXTENSION_get_data) X(ASN1_STRING_get0_data) \
    X(ASN1_STRING_length) X(X509_NAME_get_text_by_NID) X(X509_get_issuer_name)
#define SSL_FUNCTIONS(X) \
    X(SSL_CTX_use_certificate) X(SSL_CTX_use_PrivateKey)

#define POSITION(name) name##_at,
#define ENTRY(name) {#name, nullptr},
enum crypto_position : int { CRYPTO_FUNCTIONS(POSITION) };
enum ssl_position : int { SSL_FUNCTIONS(POSITION) };
library_function crypto[] = {CRYPTO_FUNCTIONS(ENTRY){nullptr, nullptr}};
library_function ssl[] = {SSL_FUNCTIONS(ENTRY){nullptr, nullptr}};
#undef POSITION
#undef ENTRY

template <typename Signature>
Signature* entry_of(const library_function* table, int position) {
    return reinterpret_cast<Signature*>(table[position].entry);
}

#define CRYPTO(name, signature) entry_of<signature>(crypto, name##_at)
#define SSL(name, signature) entry_of<signature>(ssl, name##_at)

bool load_libraries(std::string* error) {
    static bool loaded = false;
    static std::string failure;
    if (!loaded && failure.empty()) loaded = load_openssl(ssl, crypto, &failure);
    *error = failure;
    return loaded;
}

// Owners of the library's objects.
struct key_owner {
    evp_pkey* key = nullptr;
    ~key_owner() {
        if (key != nullptr) CRYPTO(EVP_PKEY_free, void(evp_pkey*))(key);
    }
};
struct certificate_owner {
    x509* certificate = nullptr;
    ~certificate_owner() {
        if (certificate != nullptr) CRYPTO(X509_free, void(x509*))(certificate);
    }
};
struct bio_owner {
    bio* b = nullptr;
    ~bio_owner() {
        if (b != nullptr) CRYPTO(BIO_free, int(bio*))(b);
    }
};

bio* memory_reader(const std::string& text) {
    return CRYPTO(BIO_new_mem_buf, bio*(const void*, int))(text.data(), static_cast<int>(text.size()));
}

std::string memory_text(bio* b) {
    char* data = nullptr;
    long length = CRYPTO(BIO_ctrl, long(bio*, int, long, void*))(b, bio_ctrl_info, 0, &data);
    return data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

bool read_certificate(const std::string& pem, certificate_owner* out) {
    if (pem.empty()) return false;
    bio_owner reader{memory_reader(pem)};
    if (reader.b == nullptr) return false;
    out->certificate = CRYPTO(PEM_read_bio_X509, x509*(bio*, x509**, void*, void*))(reader.b, nullptr, nullptr, nullptr);
    return out->certificate != nullptr;
}

bool read_key(const std::string& pem, key_owner* out) {
    if (pem.empty()) return false;
    bio_owner reader{memory_reader(pem)};
    if (reader.b == nullptr) return false;
    // No pass-phrase callback: an encrypted key is not one of ours and is replaced.
    auto read = CRYPTO(PEM_read_bio_PrivateKey, evp_pkey*(bio*, evp_pkey**, int (*)(char*, int, int, void*), void*));
    static int (*const refuse)(char*, int, int, void*) = [](char*, int, int, void*) { return 0; };
    out->key = read(reader.b, nullptr, refuse, nullptr);
    return out->key != nullptr;
}

std::string sha256_fingerprint(x509* certificate) {
    unsigned char digest[64];
    unsigned int length = 0;
    auto sha256 = CRYPTO(EVP_sha256, const evp_md*());
    if (CRYPTO(X509_digest, int(const x509*, const evp_md*, unsigned char*, unsigned int*))(certificate, sha256(),
                                                                                            digest, &length) != 1) {
        return "";
    }
    std::string text;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string hex_bytes(const unsigned char* bytes, size_t length) {
    std::string text;
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 15];
    }
    return text;
}

// The key identifier of RFC 5280 4.2.1.2 (1): SHA-1 of the subject public key's bits.
std::string key_identifier(x509* certificate) {
    unsigned char digest[64];
    unsigned int length = 0;
    auto digest_key = CRYPTO(X509_pubkey_digest, int(const x509*, const evp_md*, unsigned char*, unsigned int*));
    if (digest_key(certificate, CRYPTO(EVP_sha1, const evp_md*())(), digest, &length) != 1 || length != 20) return "";
    return hex_bytes(digest, length);
}

std::string der_of(x509* certificate) {
    auto encode = CRYPTO(i2d_X509, int(const x509*, unsigned char**));
    const int length = encode(certificate, nullptr);
    if (length <= 0) return "";
    std::string der(static_cast<size_t>(length), '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
    return encode(certificate, &out) == length ? der : "";
}

std::string common_name_of(x509* certificate) {
    char text[256] = {};
    auto get = CRYPTO(X509_NAME_get_text_by_NID, int(x509_name*, int, char*, int));
    if (get(CRYPTO(X509_get_subject_name, x509_name*(const x509*))(certificate), nid_common_name, text,
            static_cast<int>(sizeof text)) < 0) {
        return "";
    }
    return text;
}

// The authority's name constraints as written; false when it has none this program can read.
bool constraints_of(x509* certificate, name_constraints* out) {
    const int at = CRYPTO(X509_get_ext_by_NID, int(const x509*, int, int))(certificate, nid_name_constraints, -1);
    if (at < 0) return false;
    x509_extension* extension = CRYPTO(X509_get_ext, x509_extension*(const x509*, int))(certificate, at);
    if (extension == nullptr) return false;
    void* data = CRYPTO(X509_EXTENSION_get_data, void*(x509_extension*))(extension);
    if (data == nullptr) return false;
    const unsigned char* bytes = CRYPTO(ASN1_STRING_get0_data, const unsigned char*(const void*))(data);
    const int length = CRYPTO(ASN1_STRING_length, int(const void*))(data);
    if (bytes == nullptr || length <= 0) return false;
    return decode_name_constraints(std::vector<uint8_t>(bytes, bytes + length), out);
}

// Whether a certificate is valid now and for more than `days` more.
bool valid_for(x509* c, int days) {
    auto compare_time = CRYPTO(X509_cmp_time, int(const asn1_time*, time_t*));
    time_t renew_from = std::time(nullptr) + static_cast<time_t>(days) * seconds_per_day;
    return compare_time(CRYPTO(X509_get0_notAfter, const asn1_time*(const x509*))(c), &renew_from) == 1 &&
           compare_time(CRYPTO(X509_get0_notBefore, const asn1_time*(const x509*))(c), nullptr) == -1;
}

bool key_matches(x509* certificate, evp_pkey* key) {
    return CRYPTO(X509_check_private_key, int(const x509*, const evp_pkey*))(certificate, key) == 1;
}

// Whether a kept authority can serve this run: whole, its key, one of ours, not near its end.
bool authority_usable(const std::string& certificate_pem, const std::string& key_pem) {
    certificate_owner certificate;
    key_owner key;
    if (!read_certificate(certificate_pem, &certificate) || !read_key(key_pem, &key)) return false;
    name_constraints constraints;
    return key_matches(certificate.certificate, key.key) && constraints_of(certificate.certificate, &constraints) &&
           valid_for(certificate.certificate, authority_renew_days);
}

// Whether a kept certificate and key can serve this run: issued by the authority, not near its
// end, and naming everything wanted.
bool still_usable(const std::string& certificate_pem, const std::string& key_pem, x509* authority,
                  const certificate_names& names) {
    certificate_owner certificate;
    key_owner key;
    if (!read_certificate(certificate_pem, &certificate) || !read_key(key_pem, &key)) return false;
    x509* c = certificate.certificate;
    if (!key_matches(c, key.key)) return false;
    // An earlier self-signed certificate, or one of an authority made since, is replaced.
    if (CRYPTO(X509_check_issued, int(x509*, x509*))(authority, c) != x509_v_ok ||
        CRYPTO(X509_verify, int(x509*, evp_pkey*))(c, CRYPTO(X509_get0_pubkey, evp_pkey*(const x509*))(authority)) != 1) {
        return false;
    }
    if (!valid_for(c, certificate_renew_days)) return false;
    auto check_host = CRYPTO(X509_check_host, int(x509*, const char*, size_t, unsigned int, char**));
    for (const std::string& host : names.hosts) {
        if (check_host(c, host.c_str(), host.size(), 0, nullptr) != 1) return false;
    }
    auto check_ip = CRYPTO(X509_check_ip_asc, int(x509*, const char*, unsigned int));
    for (const std::string& address : names.addresses) {
        if (check_ip(c, address.c_str(), 0) != 1) return false;
    }
    return true;
}

bool add_extension(x509* certificate, int nid, const std::string& value) {
    auto make = CRYPTO(X509V3_EXT_conf_nid, x509_extension*(void*, void*, int, const char*));
    x509_extension* extension = make(nullptr, nullptr, nid, value.c_str());
    if (extension == nullptr) return false;
    bool added = CRYPTO(X509_add_ext, int(x509*, x509_extension*, int))(certificate, extension, -1) == 1;
    CRYPTO(X509_EXTENSION_free, void(x509_extension*))(extension);
    return added;
}

bool make_key(key_owner* out) {
    evp_pkey_ctx* context = CRYPTO(EVP_PKEY_CTX_new_id, evp_pkey_ctx*(int, void*))(evp_pkey_ec, nullptr);
    if (context == nullptr) return false;
    bool ok = CRYPTO(EVP_PKEY_keygen_init, int(evp_pkey_ctx*))(context) == 1 &&
              CRYPTO(EVP_PKEY_CTX_ctrl, int(evp_pkey_ctx*, int, int, int, int, void*))(
                  context, evp_pkey_ec, op_paramgen_and_keygen, ctrl_ec_paramgen_curve_nid, nid_prime256v1,
                  nullptr) > 0 &&
              CRYPTO(EVP_PKEY_keygen, int(evp_pkey_ctx*, evp_pkey**))(context, &out->key) == 1;
    CRYPTO(EVP_PKEY_CTX_free, void(evp_pkey_ctx*))(context);
    return ok && out->key != nullptr;
}

std::string subject_alternative_names(const certificate_names& names) {
    std::string text;
    for (const std::string& host : names.hosts) text += (text.empty() ? "DNS:" : ",DNS:") + host;
    for (const std::string& address : names.addresses) text += (text.empty() ? "IP:" : ",IP:") + address;
    return text;
}

// A certificate's serial, version, validity (an hour of slack for a phone whose clock is slightly
// behind) and public key.
bool begin_certificate(x509* c, evp_pkey* key, long days) {
    unsigned char serial[16];
    if (CRYPTO(RAND_bytes, int(unsigned char*, int))(serial, sizeof serial) != 1) return false;
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);  // positive, and all 16 bytes long
    bignum* number = CRYPTO(BN_bin2bn, bignum*(const unsigned char*, int, bignum*))(serial, sizeof serial, nullptr);
    if (number == nullptr) return false;
    asn1_integer* written = CRYPTO(BN_to_ASN1_INTEGER, asn1_integer*(const bignum*, asn1_integer*))(
        number, CRYPTO(X509_get_serialNumber, asn1_integer*(x509*))(c));
    CRYPTO(BN_free, void(bignum*))(number);
    if (written == nullptr) return false;
    constexpr long slack = 3600;
    auto adjust = CRYPTO(X509_gmtime_adj, asn1_time*(asn1_time*, long));
    return CRYPTO(X509_set_version, int(x509*, long))(c, 2) == 1 &&
           adjust(CRYPTO(X509_getm_notBefore, asn1_time*(const x509*))(c), -slack) != nullptr &&
           adjust(CRYPTO(X509_getm_notAfter, asn1_time*(const x509*))(c), days * seconds_per_day - slack) != nullptr &&
           CRYPTO(X509_set_pubkey, int(x509*, evp_pkey*))(c, key) == 1;
}

bool add_name_entry(x509_name* name, const char* field, const std::string& value) {
    auto add_entry = CRYPTO(X509_NAME_add_entry_by_txt, int(x509_name*, const char*, int, const unsigned char*, int, int, int));
    return add_entry(name, field, mbstring_utf8, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1;
}

// Cut to at most `limit` bytes without splitting a UTF-8 character (a name field's upper bound).
std::string cut_utf8(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
    text.resize(at);
    return text;
}

bool signed_and_written(x509* c, evp_pkey* signer, evp_pkey* key, std::string* certificate_pem, std::string* key_pem) {
    if (CRYPTO(X509_sign, int(x509*, evp_pkey*, const evp_md*))(c, signer, CRYPTO(EVP_sha256, const evp_md*())()) <= 0) {
        return false;
    }
    auto new_memory = [] { return CRYPTO(BIO_new, bio*(const bio_method*))(CRYPTO(BIO_s_mem, const bio_method*())()); };
    bio_owner certificate_out{new_memory()};
    bio_owner key_out{new_memory()};
    if (certificate_out.b == nullptr || key_out.b == nullptr ||
        CRYPTO(PEM_write_bio_X509, int(bio*, const x509*))(certificate_out.b, c) != 1 ||
        CRYPTO(PEM_write_bio_PrivateKey,
               int(bio*, const evp_pkey*, const void*, const unsigned char*, int, void*, void*))(
            key_out.b, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return false;
    }
    *certificate_pem = memory_text(certificate_out.b);
    *key_pem = memory_text(key_out.b);
    return !certificate_pem->empty() && !key_pem->empty();
}

// A new authority as PEM texts, its name constraints made for host_name; false when the library
// refused a step.
bool make_authority(const std::string& user, const std::string& host_name, std::string* certificate_pem,
                    std::string* key_pem) {
    key_owner key;
    if (!make_key(&key)) return false;
    certificate_owner certificate{CRYPTO(X509_new, x509*())()};
    x509* c = certificate.certificate;
    if (c == nullptr || !begin_certificate(c, key.key, authority_valid_days)) return false;
    // The phone lists it under this name: whose, and which computer's.
    std::string who = user.empty() ? host_name : host_name.empty() ? user : user + " on " + host_name;
    std::string common_name = std::string(program_title) + " authority";
    if (!who.empty()) common_name = cut_utf8(common_name + " (" + who, 63) + ")";
    x509_name* subject = CRYPTO(X509_get_subject_name, x509_name*(const x509*))(c);
    if (!add_name_entry(subject, "O", program_title) || !add_name_entry(subject, "CN", common_name) ||
        CRYPTO(X509_set_issuer_name, int(x509*, const x509_name*))(c, subject) != 1) {
        return false;
    }
    const std::string identifier = key_identifier(c);
    const std::vector<uint8_t> constraints = encode_name_constraints(local_network_constraints(host_name));
    if (identifier.empty() || !add_extension(c, nid_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !add_extension(c, nid_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_extension(c, nid_subject_key_identifier, "DER:04:14:" + identifier) ||
        !add_extension(c, nid_name_constraints,
                       "critical,DER:" + hex_bytes(constraints.data(), constraints.size()))) {
        return false;
    }
    return signed_and_written(c, key.key, key.key, certificate_pem, key_pem);
}

// A new key and certificate for the names, issued by the authority, as PEM texts; false when the
// library refused a step.
bool issue_certificate(const certificate_names& names, x509* authority, evp_pkey* authority_key,
                       std::string* certificate_pem, std::string* key_pem) {
    key_owner key;
    if (!make_key(&key)) return false;
    certificate_owner certificate{CRYPTO(X509_new, x509*())()};
    x509* c = certificate.certificate;
    if (c == nullptr || !begin_certificate(c, key.key, certificate_valid_days)) return false;
    x509_name* subject = CRYPTO(X509_get_subject_name, x509_name*(const x509*))(c);
    std::string common_name = program_title;
    if (names.hosts.size() > 1 && common_name.size() + 4 + names.hosts[1].size() <= 64) {
        common_name += " on " + names.hosts[1];  // the host name, to tell computers apart on the phone
    }
    if (!add_name_entry(subject, "CN", common_name) ||
        CRYPTO(X509_set_issuer_name, int(x509*, const x509_name*))(
            c, CRYPTO(X509_get_subject_name, x509_name*(const x509*))(authority)) != 1) {
        return false;
    }
    const std::string identifier = key_identifier(c);
    const std::string authority_identifier = key_identifier(authority);
    if (identifier.empty() || authority_identifier.empty() ||
        !add_extension(c, nid_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(c, nid_key_usage, "critical,digitalSignature") ||
        !add_extension(c, nid_ext_key_usage, "serverAuth") ||
        !add_extension(c, nid_subject_alt_name, subject_alternative_names(names)) ||
        !add_extension(c, nid_subject_key_identifier, "DER:04:14:" + identifier) ||
        !add_extension(c, nid_authority_key_identifier, "DER:30:16:80:14:" + authority_identifier)) {
        return false;
    }
    return signed_and_written(c, authority_key, key.key, certificate_pem, key_pem);
}

// Whoever else can write to the folder could swap in a certificate whose key they know: the kept
// files are taken and made as user_files.h keeps them.
bool read_kept(const std::string& path, bool secret, std::string* out) {
    return read_kept_file(path, secret, largest_kept_file, out);
}

bool valid_dns_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

prepared_certificate* memory_certificate = nullptr;

std::string current_host_name() { return certificate_host_name(system_host_name()); }

}  // namespace

std::string certificate_host_name(const std::string& host_name) {
    std::string name;
    for (char c : host_name) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string::npos || name == "localhost") {
        return "";
    }
    for (char c : name) {
        if (!valid_dns_character(c)) return "";
    }
    return name;
}

certificate_names current_certificate_names(const std::vector<std::string>& network_addresses) {
    certificate_names names;
    names.hosts.push_back("localhost");
    if (std::string name = certificate_host_name(system_host_name()); !name.empty()) {
        names.hosts.push_back(name);
        if (name.find('.') == std::string::npos) names.hosts.push_back(name + ".local");
    }
    names.addresses = {"127.0.0.1", "::1"};
    for (const std::string& address : network_addresses) {
        bool seen = false;
        for (const std::string& known : names.addresses) seen = seen || known == address;
        if (!seen) names.addresses.push_back(address);
    }
    return names;
}

std::string certificate_folder() { return configuration_folder("zelviotestingserver"); }

prepared_certificate prepare_certificate(const std::string& folder, const certificate_names& names) {
    prepared_certificate result;
    if (!load_libraries(&result.error)) return result;
    CRYPTO(ERR_clear_error, void())();

    std::string problem = folder.empty() ? "no configuration folder is set (HOME)" : use_private_folder(folder);
    const std::string certificate_path = folder + "/" + certificate_file_name;
    const std::string key_path = folder + "/" + key_file_name;
    const std::string authority_path = folder + "/" + authority_file_name;
    const std::string authority_key_path = folder + "/" + authority_key_file_name;
    std::optional<file_lock> lock;
    std::string authority_pem, authority_key_pem;
    if (problem.empty()) {
        lock.emplace(folder + "/" + lock_file_name);
        if (!read_kept(authority_path, false, &authority_pem) || !read_kept(authority_key_path, true, &authority_key_pem) ||
            !authority_usable(authority_pem, authority_key_pem)) {
            authority_pem.clear();
        }
    }
    if (authority_pem.empty()) {
        if (!make_authority(account_name(), current_host_name(), &authority_pem, &authority_key_pem)) {
            result.error = "the certificate authority could not be made";
            return result;
        }
        result.authority_made = true;
        // The key first: an authority without its key would be replaced at the next start anyway.
        if (problem.empty()) problem = write_kept_file(authority_key_path, authority_key_pem, true);
        if (problem.empty()) problem = write_kept_file(authority_path, authority_pem, false);
    }
    certificate_owner authority;
    key_owner authority_key;
    name_constraints constraints;
    if (!read_certificate(authority_pem, &authority) || !read_key(authority_key_pem, &authority_key) ||
        !constraints_of(authority.certificate, &constraints)) {
        result.error = "the certificate authority could not be read back";
        return result;
    }

    // Only what the authority may sign: a certificate with one name beyond its constraints would
    // be refused for every name.
    certificate_names wanted;
    for (const std::string& host : names.hosts) {
        (permits_name(constraints, host) ? wanted.hosts : result.left_out).push_back(host);
    }
    for (const std::string& address : names.addresses) {
        (permits_address(constraints, address) ? wanted.addresses : result.left_out).push_back(address);
    }

    if (problem.empty() && !result.authority_made) {
        std::string certificate_pem;
        std::string key_pem;
        if (read_kept(certificate_path, false, &certificate_pem) && read_kept(key_path, true, &key_pem) &&
            still_usable(certificate_pem, key_pem, authority.certificate, wanted)) {
            result.certificate_pem = certificate_pem;
            result.key_pem = key_pem;
        }
    }
    if (result.certificate_pem.empty()) {
        if (!issue_certificate(wanted, authority.certificate, authority_key.key, &result.certificate_pem,
                               &result.key_pem)) {
            result.error = "the certificate could not be made";
            return result;
        }
        result.made = true;
        if (problem.empty()) problem = write_kept_file(key_path, result.key_pem, true);
        if (problem.empty()) problem = write_kept_file(certificate_path, result.certificate_pem, false);
    }
    if (!problem.empty()) {
        result.in_memory = true;
        result.warning = "the certificate cannot be kept in " + (folder.empty() ? std::string("a folder") : folder) +
                         " (" + problem + "), so it is made for this run only";
    } else {
        result.certificate_path = certificate_path;
        result.authority_path = authority_path;
    }
    certificate_owner certificate;
    if (!read_certificate(result.certificate_pem, &certificate)) {
        result.error = "the certificate could not be read back";
        return result;
    }
    result.fingerprint = sha256_fingerprint(certificate.certificate);
    result.authority_pem = authority_pem;
    result.authority_der = der_of(authority.certificate);
    result.authority_fingerprint = sha256_fingerprint(authority.certificate);
    result.authority_name = common_name_of(authority.certificate);
    result.ok = !result.authority_der.empty() && !result.fingerprint.empty();
    if (!result.ok) result.error = "the certificate could not be read back";
    return result;
}

void use_certificate_in_memory(const prepared_certificate& certificate) {
    delete memory_certificate;
    memory_certificate = new prepared_certificate(certificate);
}

int configure_tls_from_memory(void* tls_context, void* /*user_data*/) {
    if (memory_certificate == nullptr) return 0;
    certificate_owner certificate;
    key_owner key;
    if (!read_certificate(memory_certificate->certificate_pem, &certificate) ||
        !read_key(memory_certificate->key_pem, &key)) {
        return 0;
    }
    // The context keeps references of its own.
    return SSL(SSL_CTX_use_certificate, int(void*, x509*))(tls_context, certificate.certificate) == 1 &&
                   SSL(SSL_CTX_use_PrivateKey, int(void*, evp_pkey*))(tls_context, key.key) == 1
               ? 1
               : 0;
}
