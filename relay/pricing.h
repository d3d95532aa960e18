#pragma once
// What the relay charges and grants. Amounts are integers: sats in the admin
// interface and the price list, msat in balances and bookings.
#include <array>
#include <cstdint>

namespace relay::pricing {

inline constexpr std::int64_t kMsatPerSat = 1000;

// Postage an account asks for when the admin does not say otherwise.
inline constexpr std::int64_t kDefaultPostageSats = 10;

// The drive space every new account gets for free.
inline constexpr std::int64_t kFreeDriveQuotaBytes = 100LL << 20;

struct DriveTier {
  std::int64_t gb;
  std::int64_t sats;
};
// A bigger tier is cheaper per GB so that the offer reads sensibly.
inline constexpr std::array<DriveTier, 2> kDriveTiers{{{1, 1000}, {10, 8000}}};

inline constexpr std::int64_t kGiB = 1LL << 30;

// No amount may exceed all bitcoin there will ever be (21 million BTC in sats);
// this keeps every balance in msat far inside a signed 64-bit integer.
inline constexpr std::int64_t kMaxSats = 21'000'000LL * 100'000'000LL;
inline constexpr std::int64_t kMaxMsat = kMaxSats * kMsatPerSat;

}  // namespace relay::pricing
