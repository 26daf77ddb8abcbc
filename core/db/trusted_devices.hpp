#pragma once
// The certificate fingerprint pinned for each peer in `trusted_devices`.

#include <string>

namespace vantorile::core {

// The outcome of pinning a fingerprint on first contact: the fingerprint the store holds for the
// device afterwards, and whether this call was the one that stored it. A caller accepts the peer
// only when the certificate's fingerprint equals `fingerprint`.
struct TrustPin {
  std::string fingerprint;
  bool newly_pinned = false;

  friend bool operator==(const TrustPin&, const TrustPin&) = default;
};

}  // namespace vantorile::core
