// The roots built into the program are Debian's Mozilla set as it was when the program was built,
// and nothing that the build machine trusts on its own.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "socket.hpp"

namespace tarvex::net {
namespace {

namespace fs = std::filesystem;

struct Certificate {
    std::string subject, der;
};

std::vector<Certificate> certificates(std::string_view pem) {
    std::vector<Certificate> out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        Certificate c;
        BIO* name = BIO_new(BIO_s_mem());
        X509_NAME_print_ex(name, X509_get_subject_name(x), 0, XN_FLAG_RFC2253);
        char* data = nullptr;
        const long length = BIO_get_mem_data(name, &data);
        c.subject.assign(data, static_cast<std::size_t>(length));
        BIO_free(name);
        unsigned char* der = nullptr;
        const int size = i2d_X509(x, &der);
        c.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
        OPENSSL_free(der);
        X509_free(x);
        out.push_back(std::move(c));
    }
    ERR_clear_error();
    BIO_free(bio);
    return out;
}

// Every certificate of the *.crt files in a folder and the folders below it.
std::vector<Certificate> folder(const fs::path& path) {
    std::vector<Certificate> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file() || it->path().extension() != ".crt") continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        auto found = certificates(text);
        EXPECT_EQ(found.size(), 1u) << it->path();
        std::move(found.begin(), found.end(), std::back_inserter(out));
    }
    return out;
}

std::vector<std::string> sorted(const std::vector<Certificate>& certs, std::string Certificate::*field) {
    std::vector<std::string> out;
    for (const auto& c : certs) out.push_back(c.*field);
    std::sort(out.begin(), out.end());
    return out;
}

// The subjects of the certificates in `a` that `b` lacks.
std::vector<std::string> lacking(const std::vector<Certificate>& a, const std::vector<Certificate>& b) {
    const auto ders = sorted(b, &Certificate::der);
    std::vector<std::string> out;
    for (const auto& c : a)
        if (!std::binary_search(ders.begin(), ders.end(), c.der)) out.push_back(c.subject);
    return out;
}

TEST(NetRoots, AreDebiansMozillaSetAndNothingElse) {
    const auto built_in = certificates(builtin_roots);
    const auto mozilla = folder(TARVEX_ROOTS_DIR);
    ASSERT_FALSE(mozilla.empty());
    EXPECT_EQ(built_in.size(), mozilla.size());
    EXPECT_TRUE(sorted(built_in, &Certificate::subject) == sorted(mozilla, &Certificate::subject));
    EXPECT_EQ(lacking(mozilla, built_in), std::vector<std::string>{});
    EXPECT_EQ(lacking(built_in, mozilla), std::vector<std::string>{});

    // What the build machine trusts on its own is not in it (a machine without any passes).
    for (const auto& c : folder("/usr/local/share/ca-certificates")) {
        if (lacking({c}, mozilla).empty()) continue;  // a public root as well
        EXPECT_EQ(lacking({c}, built_in).size(), 1u) << c.subject << " is built in";
    }
}

}  // namespace
}  // namespace tarvex::net
