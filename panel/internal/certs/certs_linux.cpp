// The system trust store on Linux: extra anchors are PEM files in a folder
// that an update command folds into the system's bundle and hashed folder.
// Trust is checked in-process against the verification locations.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "certs/certs.hpp"
#include "certs/certs_internal.hpp"
#include "common/file.hpp"
#include "common/path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace tamberlode::certs {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;
using common::Wrapf;
using namespace internal;

namespace {

constexpr auto kUpdateTimeout = std::chrono::minutes(2);

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextDeleter {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

bool IsTrustedCertificate(X509* certificate, const TrustStore& store) {
    std::unique_ptr<X509_STORE, StoreDeleter> roots(X509_STORE_new());
    if (!roots) return false;
    bool loaded = true;
    if (store.verify_file.empty() && store.verify_folder.empty()) {
        loaded = X509_STORE_set_default_paths(roots.get()) == 1;
    } else {
        if (!store.verify_file.empty() && common::Exists(store.verify_file)) {
            loaded = X509_STORE_load_file(roots.get(), store.verify_file.c_str()) == 1;
        }
        if (loaded && !store.verify_folder.empty()) {
            loaded = X509_STORE_load_path(roots.get(), store.verify_folder.c_str()) == 1;
        }
    }
    std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> context(X509_STORE_CTX_new());
    if (!loaded || !context || X509_STORE_CTX_init(context.get(), roots.get(), certificate, nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    // Every local CA carries the same subject and no authority key identifier,
    // so the store may hold several (one per home, or an old one beside its
    // renewal). Path building takes the first of that name as the issuer and
    // fails on its signature; a certificate found in the store itself must
    // count as trusted whichever comes first.
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_PARTIAL_CHAIN);
    bool trusted = X509_verify_cert(context.get()) == 1;
    ERR_clear_error();
    return trusted;
}

// One anchor file per certificate, named by its fingerprint, so several homes
// with their own CAs never replace each other's anchor.
std::string AnchorPath(X509* certificate, const TrustStore& store) {
    return common::path::Join(store.anchors_folder,
                              "tamberlode-local-ca-" + common::ToLower(FingerprintSHA1(certificate)) + ".crt");
}

std::string CommandName(const std::vector<std::string>& command) {
    return command.empty() ? std::string("trust store update") : common::path::Base(command[0]);
}

// "<command> failed: <cause>\n<output>".
Error StoreError(const std::vector<std::string>& command, const Error& cause, std::string_view output) {
    Error wrapped = Wrapf(cause, "{} failed", CommandName(command));
    return Error(wrapped.Message() + "\n" + std::string(common::TrimSpace(output)), wrapped.Root(),
                 wrapped.SystemError());
}

struct UpdateOutcome {
    common::Status status;
    std::string output;
};

UpdateOutcome RunUpdate(const std::vector<std::string>& command) {
    if (command.empty()) return {Fail(Error("no trust store update command")), ""};
    auto run = common::RunProcess({.argv = command, .merge_output = true, .timeout = kUpdateTimeout});
    if (!run) return {Fail(StoreError(command, run.error(), "")), ""};
    if (run->timed_out) return {Fail(StoreError(command, Error("timed out"), run->output)), run->output};
    if (run->exit_code != 0) {
        return {Fail(StoreError(command, Error(run->Outcome()), run->output)), run->output};
    }
    return {{}, run->output};
}

Status InstallCertificate(X509* certificate, const TrustStore& store) {
    if (IsTrustedCertificate(certificate, store)) return {};
    if (auto made = common::MkdirAll(store.anchors_folder, 0755); !made) {
        return Fail(Wrapf(made.error(), "creating {}", store.anchors_folder));
    }
    std::string anchor = AnchorPath(certificate, store);
    // The anchor is written from the parsed certificate, so nothing else that
    // shared the source file can ride along.
    if (auto written = common::WriteFileAtomic(anchor, EncodePEM("CERTIFICATE", CertificateDER(certificate)),
                                               {.mode = 0644});
        !written) {
        return Fail(Wrapf(written.error(), "writing {}", anchor));
    }
    return RunUpdate(store.update_command).status;
}

}  // namespace

bool IsTrusted(const std::string& certificate_path, const TrustStore& store) {
    auto certificate = LoadCertificateFile(certificate_path);
    return certificate && IsTrustedCertificate(certificate->get(), store);
}

Status Install(const std::string& certificate_path, const TrustStore& store) {
    CertificatePtr certificate = TRY_WRAP("reading CA cert", LoadCertificateFile(certificate_path));
    return InstallCertificate(certificate.get(), store);
}

Status InstallOwnCA(const std::string& certificate_path, const TrustStore& store) {
    std::string text = TRY_WRAP("reading CA cert", common::ReadFile(certificate_path));
    TRY(VerifyOwnCA(text));
    CertificatePtr certificate = TRY_WRAP("reading CA cert", ParseCertificate(FirstPEMBlock(text)->bytes));
    return InstallCertificate(certificate.get(), store);
}

Status Uninstall(const std::string& certificate_path, const TrustStore& store) {
    // A certificate that cannot be read is not trusted: nothing to remove.
    auto loaded = LoadCertificateFile(certificate_path);
    if (!loaded || !IsTrustedCertificate(loaded->get(), store)) return {};
    CertificatePtr certificate = std::move(*loaded);
    std::string anchor = AnchorPath(certificate.get(), store);
    if (::unlink(anchor.c_str()) != 0 && errno != ENOENT) {
        return Fail(common::LastSystemError(fmt::format("removing {}", anchor)));
    }
    UpdateOutcome update = RunUpdate(store.refresh_command);
    if (!IsTrustedCertificate(certificate.get(), store)) return {};
    if (!update.status) return Fail(update.status.error());
    return Fail(StoreError(store.refresh_command, Error("CA is still trusted"), update.output));
}

}  // namespace tamberlode::certs
