// Adds a certificate authority to, or removes it from, the current user's trusted roots in the
// Windows certificate store: the HTTPS check under wine trusts its test authority only there.
//   win_trust add|remove CERT.der
#include <windows.h>
// wincrypt.h builds on windows.h.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::string action = argc == 3 ? argv[1] : "";
    if (action != "add" && action != "remove") {
        std::fprintf(stderr, "usage: win_trust add|remove CERT.der\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<unsigned char> der{std::istreambuf_iterator<char>(in), {}};
    const PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                               static_cast<DWORD>(der.size()));
    if (!cert) {
        std::fprintf(stderr, "win_trust: %s is no DER certificate\n", argv[2]);
        return 1;
    }
    const HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    bool done = false;
    if (store && action == "add") {
        done = ::CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING,
                                                  nullptr);
    } else if (store) {
        const PCCERT_CONTEXT found = ::CertFindCertificateInStore(
            store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
        done = !found || ::CertDeleteCertificateFromStore(found);
    }
    if (store) ::CertCloseStore(store, 0);
    ::CertFreeCertificateContext(cert);
    if (!done)
        std::fprintf(stderr, "win_trust: %s failed (%lu)\n", action.c_str(), ::GetLastError());
    return done ? 0 : 1;
}
