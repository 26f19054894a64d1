// Who may store: the setting StoragePeers, a comma-separated list of entries
//   AE               the calling AE title AE, from any address
//   AE@address       from that numeric IPv4 or IPv6 address only
//   AE#CN=name       (either form) over TLS with a certificate whose subject's common
//                    name is exactly name
// AE titles compare exactly (letter case counts), without leading and trailing spaces.
#pragma once

#include <string>

// Whether the list admits the calling AE title from the peer's numeric address, given the
// common name of the certificate it presented (empty: none); false with the reason.
bool storagePeerListed(const std::string& list, const std::string& calling,
                       const std::string& address, const std::string& commonName,
                       std::string* reason);
