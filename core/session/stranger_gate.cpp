/*
 * Keeps counts and quotas for pending connections, first contacts, newcomers' texts and held frame
 * bytes. admit records a connection and returns a ticket whose release takes the record out again;
 * when a cap is full it drops older entries and cancels their tokens. The limits are process-wide
 * under g_mutex, while the gate's own state is under m_; methods copy the limits before locking
 * m_, so the two locks are not nested.
 */
#include "core/session/stranger_gate.hpp"

#include <algorithm>
#include <sys/resource.h>

namespace vantorile::core {

namespace {
std::mutex g_mutex;
StrangerLimits g_limits;
}  // namespace

StrangerLimits stranger_limits() {
  std::lock_guard lk(g_mutex);
  return g_limits;
}

void set_stranger_limits(const StrangerLimits& limits) {
  std::lock_guard lk(g_mutex);
  g_limits = limits;
}

PendingTicket::PendingTicket(PendingTicket&& o) noexcept
    : gate_(std::move(o.gate_)), id_(o.id_), token_(std::move(o.token_)) {}

PendingTicket& PendingTicket::operator=(PendingTicket&& o) noexcept {
  // The entry held so far is given back before the new one is taken; the check keeps a self-move
  // from removing the ticket's own entry.
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
    id_ = o.id_;
    token_ = std::move(o.token_);
  }
  return *this;
}

void PendingTicket::release() {
  // Emptying gate_ first makes a second release do nothing.
  if (auto gate = std::exchange(gate_, nullptr)) gate->remove(id_);
}

PendingTicket StrangerGate::admit(const std::string& address, std::vector<Evicted>* evicted) {
  const StrangerLimits limits = stranger_limits();
  std::vector<CancellationToken> to_close;
  PendingTicket ticket;
  {
    std::lock_guard lk(m_);
    const auto drop = [&](std::list<Entry>::iterator it, const char* cap) {
      if (evicted) evicted->push_back(Evicted{it->address, cap});
      to_close.push_back(it->token);
      if (--per_address_[it->address] == 0) per_address_.erase(it->address);
      pending_.erase(it);
    };
    // Fixed at admission: pairing the address later does not change entries already pending. A
    // reserved connection skips the total cap but not the per-address one.
    const bool reserved = paired_addresses_.contains(address);
    // Room for the newcomer: first within its own address, then overall, where only strangers
    // count and only strangers are closed.
    while (limits.pending_per_address > 0 && per_address_[address] >= limits.pending_per_address) {
      // New entries go to the back, so the first match is the oldest. With a cap of 3 and 3
      // pending, one is dropped and the newcomer makes 3 again.
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.address == address; });
      drop(it, "per address");
    }
    const auto strangers = [&] {
      return static_cast<std::size_t>(
          std::count_if(pending_.begin(), pending_.end(), [](const Entry& e) { return !e.reserved; }));
    };
    while (!reserved && limits.pending_total > 0 && strangers() >= limits.pending_total) {
      drop(std::find_if(pending_.begin(), pending_.end(), [](const Entry& e) { return !e.reserved; }), "total");
    }
    const std::uint64_t id = next_id_++;
    CancellationToken token;
    pending_.push_back(Entry{id, address, token, reserved});
    ++per_address_[address];
    // ticket is still empty here, so the assignment's release does not call remove, which would
    // lock m_ again.
    ticket = PendingTicket(shared_from_this(), id, std::move(token));
  }
  // Cancelling wakes the connections' tasks; never under the gate's lock.
  for (const auto& t : to_close) t.cancel();
  return ticket;
}

void StrangerGate::remove(std::uint64_t id) {
  std::lock_guard lk(m_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == pending_.end()) return;  // already closed to make room
  if (--per_address_[it->address] == 0) per_address_.erase(it->address);
  pending_.erase(it);
}

bool StrangerGate::take_first_contact(const std::string& address) {
  const StrangerLimits limits = stranger_limits();
  if (limits.first_contacts_per_minute == 0) return true;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(m_);
  // Forget addresses whose whole window has passed, so the table stays as small as the traffic.
  for (auto it = first_contacts_.begin(); it != first_contacts_.end();) {
    // A sliding window: with a limit of 2, a 60 s window and contacts at 0 s and 10 s, one at 30 s
    // is refused and one at 60 s passes.
    std::erase_if(it->second, [&](auto t) { return now - t >= limits.first_contact_window; });
    it = it->second.empty() ? first_contacts_.erase(it) : std::next(it);
  }
  auto& seen = first_contacts_[address];
  if (seen.size() >= limits.first_contacts_per_minute) return false;
  // Only granted contacts are recorded, so refused ones do not extend the wait.
  seen.push_back(now);
  return true;
}

void StrangerGate::note_newcomer(const std::string& device_id) {
  const StrangerLimits limits = stranger_limits();
  std::lock_guard lk(m_);
  // An existing entry keeps its allowance, so noting the same device again does not refill it.
  newcomers_.try_emplace(
      device_id, TextAllowance{static_cast<double>(limits.newcomer_text_burst), 0, std::chrono::steady_clock::now()});
}

bool StrangerGate::is_newcomer(const std::string& device_id) const {
  std::lock_guard lk(m_);
  return newcomers_.contains(device_id);
}

void StrangerGate::note_paired_address(const std::string& address) {
  std::lock_guard lk(m_);
  paired_addresses_.insert(address);
}

bool StrangerGate::is_paired_address(const std::string& address) const {
  std::lock_guard lk(m_);
  return paired_addresses_.contains(address);
}

StrangerGate::TextVerdict StrangerGate::take_text(const std::string& device_id) {
  const StrangerLimits limits = stranger_limits();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(m_);
  auto it = newcomers_.find(device_id);
  if (it == newcomers_.end()) return TextVerdict::Paired;
  if (limits.newcomer_text_burst == 0) return TextVerdict::Allowed;  // no allowance set
  TextAllowance& a = it->second;
  const double burst = static_cast<double>(limits.newcomer_text_burst);
  // With a burst of 5 and 2 texts per second, an empty allowance holds 3 after 1.5 s and is full
  // at 2.5 s. Fractions carry over, and a refusal spends nothing.
  a.tokens = std::min(burst, a.tokens + std::chrono::duration<double>(now - a.refilled).count() *
                                            static_cast<double>(limits.newcomer_texts_per_second));
  a.refilled = now;
  if (a.tokens < 1.0 || (limits.newcomer_texts_total > 0 && a.taken >= limits.newcomer_texts_total)) {
    return TextVerdict::Refused;
  }
  a.tokens -= 1.0;
  ++a.taken;
  return TextVerdict::Allowed;
}

bool StrangerGate::take_frame_bytes(std::size_t n) {
  const std::size_t budget = stranger_limits().first_frame_budget;
  std::lock_guard lk(m_);
  // A zero budget admits any size but still counts it, so the sum holds if a budget is set later.
  if (budget > 0 && held_frame_bytes_ + n > budget) return false;
  held_frame_bytes_ += n;
  return true;
}

void StrangerGate::give_frame_bytes(std::size_t n) {
  std::lock_guard lk(m_);
  // Clamped so the unsigned sum cannot wrap below zero.
  held_frame_bytes_ -= std::min(n, held_frame_bytes_);
}

std::size_t StrangerGate::held_frame_bytes() const {
  std::lock_guard lk(m_);
  return held_frame_bytes_;
}

std::size_t StrangerGate::newcomer_session_cap() {
  if (const std::size_t n = stranger_limits().newcomer_sessions; n > 0) return n;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  // A quarter of the soft descriptor limit, at least 1: a limit of 1024 gives 256.
  return std::max<std::size_t>(1, static_cast<std::size_t>(lim.rlim_cur) / 4);
}

std::size_t StrangerGate::pending() const {
  std::lock_guard lk(m_);
  return pending_.size();
}

std::size_t StrangerGate::pending_from(const std::string& address) const {
  std::lock_guard lk(m_);
  // Unlike operator[], find adds no entry for an unknown address.
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace vantorile::core
