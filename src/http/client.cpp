#include "http/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "runtime/blocking.hpp"

namespace http {

namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool IsTokenChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!IsTokenChar(c)) return false;
    return true;
}

bool IsHeaderValue(std::string_view s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == 0) return false;
    return true;
}

std::string OpenSslError() {
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

bool ReadFile(const std::string& path, std::string* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        *error = "read " + path + ": " + std::strerror(errno);
        return false;
    }
    *out = ss.str();
    return true;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr MemBio(const std::string& data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// Hands the pass phrase to OpenSSL; without one an encrypted key fails to
// load instead of prompting on the terminal.
int PassPhrase(char* buf, int size, int, void* user) {
    const std::string* pass = static_cast<const std::string*>(user);
    if (!pass || pass->empty()) return 0;
    int n = static_cast<int>(pass->size());
    if (n > size) return 0;
    std::memcpy(buf, pass->data(), static_cast<size_t>(n));
    return n;
}

// What the TLS set-up of one request needs beyond curl's own options.
struct TlsExtras {
    std::vector<X509Ptr> roots;  // extra trusted roots
    std::string cert_pem, key_pem;
};

// Reads and checks the client certificate and key and the extra roots.
bool LoadTls(const ClientRequest& req, TlsExtras* tls, std::string* error) {
    if (!req.client_cert_file.empty() || !req.client_key_file.empty()) {
        if (req.client_cert_file.empty() || req.client_key_file.empty()) {
            *error = "client certificate: both a certificate file and a key file are needed";
            return false;
        }
        std::string err;
        if (!ReadFile(req.client_cert_file, &tls->cert_pem, &err) || !ReadFile(req.client_key_file, &tls->key_pem, &err)) {
            *error = "client certificate: " + err;
            return false;
        }
        ERR_clear_error();
        BioPtr cert_bio = MemBio(tls->cert_pem);
        X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            *error = "client certificate: no certificate in " + req.client_cert_file + ": " + OpenSslError();
            return false;
        }
        BioPtr key_bio = MemBio(tls->key_pem);
        std::string pass = req.client_key_password;
        PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, PassPhrase, &pass));
        std::fill(pass.begin(), pass.end(), '\0');
        if (!key) {
            *error = "client certificate: cannot read private key " + req.client_key_file + ": " + OpenSslError();
            return false;
        }
        if (X509_check_private_key(cert.get(), key.get()) != 1) {
            ERR_clear_error();
            *error = "client certificate: private key does not match the certificate";
            return false;
        }
    }
    if (!req.ca_file.empty()) {
        std::string pem, err;
        if (!ReadFile(req.ca_file, &pem, &err)) {
            *error = "trusted roots: " + err;
            return false;
        }
        ERR_clear_error();
        BioPtr bio = MemBio(pem);
        while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) tls->roots.emplace_back(x);
        ERR_clear_error();  // the end of the file reads as an error
        if (tls->roots.empty()) {
            *error = "trusted roots: no certificate in " + req.ca_file;
            return false;
        }
    }
    return true;
}

// Adds the extra roots to the store that curl has filled with the defaults.
CURLcode AddRoots(CURL*, void* ssl_ctx, void* user) {
    auto* tls = static_cast<TlsExtras*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& root : tls->roots) X509_STORE_add_cert(store, root.get());  // a duplicate is no harm
    ERR_clear_error();
    return CURLE_OK;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Header lines of every reply pass here; each status line starts a new reply
// (informational replies and followed redirects), so only the final one stays.
struct HeaderSink {
    std::vector<Header> items;
};

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<HeaderSink*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        sink->items.clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!sink->items.empty()) {
            std::string_view more = TrimBlanks(line);
            if (!more.empty()) sink->items.back().value.append(" ").append(more);
        }
    } else {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            sink->items.push_back({std::string(TrimBlanks(line.substr(0, colon))), std::string(TrimBlanks(line.substr(colon + 1)))});
        }
    }
    return size * count;
}

// Called by libcurl each time the request is about to go out on a
// connection. A second time within one call is libcurl sending it again on a
// new connection after a kept-alive one broke: refused, the request may have
// reached the peer already.
int OneSendOnly(void* user, char*, char*, int, int) {
    int* sends = static_cast<int*>(user);
    return ++*sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (EqualFold(h.name, name)) return true;
    return false;
}

bool MethodCarriesBody(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

ClientResult Fail(const ClientRequest& req, const std::string& text) {
    ClientResult r;
    r.error = req.method + " \"" + UrlForLog(req.url) + "\": " + text;
    return r;
}

// Runs one request on the handle, whose options are all unset.
ClientResult Perform(CURL* h, const ClientRequest& req) {
    if (!IsToken(req.method)) return Fail(req, "invalid method");

    TlsExtras tls;
    std::string error;
    if (!LoadTls(req, &tls, &error)) return Fail(req, error);

    const bool send_body = req.has_body || MethodCarriesBody(req.method);

    // The caller's headers, then entries that switch off what curl would add.
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto append = [&](const std::string& line) {
        curl_slist* head = curl_slist_append(headers.get(), line.c_str());
        if (!head) return false;
        (void)headers.release();  // the same list, or a new one when it was empty
        headers.reset(head);
        return true;
    };
    for (const auto& hd : req.headers) {
        if (!IsToken(hd.name) || !IsHeaderValue(hd.value)) return Fail(req, "invalid header " + hd.name);
        // "Name;" is curl's way of sending a header with an empty value.
        if (!append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value)) return Fail(req, "out of memory");
    }
    if (!HasHeader(req.headers, "Accept") && !append("Accept:")) return Fail(req, "out of memory");
    if (!HasHeader(req.headers, "Expect") && !append("Expect:")) return Fail(req, "out of memory");
    if (send_body && !HasHeader(req.headers, "Content-Type") && !append("Content-Type:"))
        return Fail(req, "out of memory");

    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    ClientResult result;
    HeaderSink sink;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    if (req.follow_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms > 0 ? req.timeout_ms : 0L);
    if (req.tcp_keepalive) {
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 15L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
    }

    if (req.method == "GET" && !send_body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD" && !send_body) {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (send_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }

    if (req.basic_auth) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_USERNAME, req.basic_auth->first.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, req.basic_auth->second.c_str());
    }

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!tls.cert_pem.empty()) {
        curl_blob cert{tls.cert_pem.data(), tls.cert_pem.size(), CURL_BLOB_COPY};
        curl_blob key{tls.key_pem.data(), tls.key_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
        if (!req.client_key_password.empty()) curl_easy_setopt(h, CURLOPT_KEYPASSWD, req.client_key_password.c_str());
    }
    if (!tls.roots.empty()) {
        // A store of our own for this connection (not the shared cached one),
        // and neither the connection nor its TLS session is kept for requests
        // that trust less.
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddRoots);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    int sends = 0;
    // Whether libcurl counts the request's sends for us (it does from 7.80):
    // without it, nothing proves that a failed request never left.
    bool counted = false;
    if (!req.follow_redirects) {
        counted = curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OneSendOnly) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_PREREQDATA, &sends) == CURLE_OK;
    }

    CURLcode code = curl_easy_perform(h);
    long request_size = 0;
    curl_off_t connect_us = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
    // Nothing of this request may outlive the call on a pooled handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);

    if (code != CURLE_OK && sends > 1) {
        ClientResult failed = Fail(req, "the connection broke after the request was sent; not sent again");
        failed.maybe_sent = true;
        return failed;
    }
    if (code != CURLE_OK) {
        ClientResult failed = Fail(req, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
        if (counted) {
            // libcurl asks OneSendOnly on every connection it is about to
            // write the request to: once it is connected (the TLS handshake
            // done) or reused, and before any byte of the request. Never
            // asked, nothing of the request left: the name did not resolve,
            // no connection was made, or the handshake failed or timed out.
            failed.maybe_sent = sends > 0 || request_size > 0;
        } else {
            // Not counted (followed redirects): a failed TLS handshake sends
            // nothing; any other failure after the connection was made may
            // come after (part of) the request was sent.
            bool handshake = code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
                             code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CIPHER ||
                             code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_ISSUER_ERROR;
            failed.maybe_sent = request_size > 0 || (connect_us > 0 && !handshake);
        }
        // A reply whose head arrived before its body broke off keeps its status.
        long head_status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &head_status);
        failed.response.status = static_cast<int>(head_status);
        return failed;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.ok = true;
    result.response.status = static_cast<int>(status);
    for (auto& hd : sink.items) result.response.headers.Add(std::move(hd.name), std::move(hd.value));
    return result;
}

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;

}  // namespace

std::string UrlForLog(std::string_view url) {
    size_t cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) url = url.substr(0, cut);
    std::string out(url);
    size_t scheme = out.find("://");
    size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t host_end = out.find('/', host_start);
    size_t at = out.rfind('@', host_end == std::string::npos ? out.size() : host_end);
    if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
    return out;
}

ClientResult Do(const ClientRequest& req) {
    runtime::GuardBlocking("HTTP client request", __builtin_return_address(0));
    GlobalInit();
    EasyPtr h(curl_easy_init());
    if (!h) return Fail(req, "cannot create a client handle");
    return Perform(h.get(), req);
}

// Idle handles of a pool. A handle keeps its open connections between
// requests, so taking a pooled handle reuses them.
struct ClientPool::Impl {
    size_t maxIdle;
    long maxIdleSeconds;
    std::mutex mu;
    std::vector<EasyPtr> idle;

    EasyPtr Take() {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!idle.empty()) {
                EasyPtr h = std::move(idle.back());
                idle.pop_back();
                return h;
            }
        }
        return EasyPtr(curl_easy_init());
    }

    void Give(EasyPtr h) {
        curl_easy_reset(h.get());
        std::lock_guard<std::mutex> lock(mu);
        if (idle.size() < maxIdle) idle.push_back(std::move(h));
    }
};

ClientPool::ClientPool(size_t maxIdle, long maxIdleSeconds) : impl_(new Impl{maxIdle, maxIdleSeconds, {}, {}}) {}

ClientPool::~ClientPool() = default;

ClientResult ClientPool::Do(const ClientRequest& req) {
    runtime::GuardBlocking("HTTP client request", __builtin_return_address(0));
    GlobalInit();
    EasyPtr h = impl_->Take();
    if (!h) return Fail(req, "cannot create a client handle");
    curl_easy_setopt(h.get(), CURLOPT_MAXAGE_CONN, impl_->maxIdleSeconds);
    ClientResult result = Perform(h.get(), req);
    impl_->Give(std::move(h));
    return result;
}

bool Connectable(const std::string& url, long timeoutMs, std::string* error) {
    runtime::GuardBlocking("HTTP client connection", __builtin_return_address(0));
    GlobalInit();
    EasyPtr h(curl_easy_init());
    if (!h) {
        if (error) *error = "cannot create a client handle";
        return false;
    }
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    const CURLcode code = curl_easy_perform(h.get());
    if (code == CURLE_OK) return true;
    if (error) *error = "\"" + UrlForLog(url) + "\": " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code));
    return false;
}

ClientResult DoShared(const ClientRequest& req) {
    // Never destroyed: requests may still run on other threads at exit.
    static ClientPool* pool = new ClientPool(16, 118);
    runtime::GuardBlocking("HTTP client request", __builtin_return_address(0));
    return pool->Do(req);
}

}  // namespace http
