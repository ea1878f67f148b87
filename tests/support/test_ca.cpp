/*
 * Hands out server certificates by DNS name from a process-wide cache and runs the script for
 * names not seen yet. The first call also makes the folder and the CA along with its localhost
 * certificate; later names get a folder of their own and reuse that CA. One mutex is held over
 * lookup, script run and insertion, so two threads cannot make the same certificate twice.
 */
#include "support/test_ca.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet::test {
namespace {

constexpr const char* kScript = QUILLET_FIXTURES_DIR "/make_test_ca.sh";

struct Store {
    std::mutex mutex;
    std::unique_ptr<TempDir> dir;              // made on first use, removed at exit
    std::map<std::string, ServerCert> certs;   // by DNS name
};

Store& store() {
    static Store s;
    return s;
}

}  // namespace

const ServerCert& serverCert(const std::string& dnsName) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    if (auto it = s.certs.find(dnsName); it != s.certs.end()) return it->second;
    std::string out;
    if (!s.dir) {
        auto dir = std::make_unique<TempDir>();
        // Servers that drop privileges (Dovecot's mail processes) read below it.
        std::filesystem::permissions(dir->path(), std::filesystem::perms::owner_all |
                                                      std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_read |
                                                      std::filesystem::perms::others_exec);
        if (run({"bash", kScript, dir->file("ca"), "localhost"}, &out) != 0) {
            throw std::runtime_error("make_test_ca.sh failed: " + out);
        }
        // Stored after the script has succeeded: a failure above throws with s.dir still null, so
        // the next call starts again with a new folder.
        s.dir = std::move(dir);
        ServerCert c;
        const std::string d = s.dir->file("ca");
        c = {d + "/ca.pem", d + "/cert.pem", d + "/chain.pem", d + "/key.pem"};
        s.certs.emplace("localhost", c);
        if (dnsName == "localhost") return s.certs.at("localhost");
    }
    // The localhost entry is already in the map, so the first other name gets cert-1 and the next
    // cert-2.
    const std::string d = s.dir->file("cert-" + std::to_string(s.certs.size()));
    if (run({"bash", kScript, "--ca", s.dir->file("ca"), d, dnsName}, &out) != 0) {
        throw std::runtime_error("make_test_ca.sh failed: " + out);
    }
    ServerCert c{d + "/ca.pem", d + "/cert.pem", d + "/chain.pem", d + "/key.pem"};
    // Inserting into a std::map leaves its other nodes in place, so references returned earlier
    // stay valid.
    return s.certs.emplace(dnsName, c).first->second;
}

}  // namespace quillet::test
