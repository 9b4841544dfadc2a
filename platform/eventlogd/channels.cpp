// The clients' shared-memory channels (see proto.h): offered, looked at
// (awake, or once more before the thread sleeps) and answered.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "service.h"

namespace eventlogd {

// A channel for the client: made, sealed and handed over with the answer. It
// counts against the memory limit; channels take at most half of it.
void Worker::OfferChannel(Client &c, uint32_t sequence) {
  if (c.channel) {
    Refuse(c, "a second channel asked for", sequence, true);
    return;
  }
  DWORD status = ERROR_SUCCESS;
  bool recordsAhead = c.outSent != c.out.size();
  for (const Pending &p : m_pending) recordsAhead = recordsAhead || p.client == c.id;
  if (!m_o.channels)
    status = ERROR_NOT_SUPPORTED;
  else if (m_service.channelBytes.load() + evtproto::kChannelSize > m_o.memoryLimit / 2 ||
           Buffered() + evtproto::kChannelSize > m_o.memoryLimit)
    status = ERROR_NOT_ENOUGH_MEMORY;
  else if (recordsAhead)
    status = ERROR_BUSY;  // its answer would pass answers still to come
  uint8_t *mapped = nullptr;
  int fd = -1;
  if (status == ERROR_SUCCESS && (fd = evtproto::MakeChannel(&mapped)) < 0) {
    Say("cannot make a channel: %s", std::strerror(errno));
    status = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (status != ERROR_SUCCESS) {
    Queue(c, evtproto::EncodeChannelAnswer(sequence, status, 0));
    return;
  }
  // Its client may sleep on the state word's futex: AnswerChannel wakes it there.
  evtproto::StoreWord(mapped, evtproto::kChWakes, evtproto::kWakesByFutex);
  std::vector<uint8_t> answer = evtproto::EncodeChannelAnswer(sequence, 0, uint32_t(evtproto::kChannelSize));
  const evtproto::DescriptorMessage msg(answer, fd);
  ssize_t sent;
  do {
    sent = Sys().sendmsg(c.fd, msg.Get(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  Sys().close(fd);
  if (sent == ssize_t(answer.size())) {
    c.channel = mapped;
    m_service.channelBytes += evtproto::kChannelSize;
    Account(ptrdiff_t(evtproto::kChannelSize));
    // One thread serves all channels: it gathers the records of all of them
    // into one group per turn.
    c.handTo = this != m_service.threads[0] ? m_service.threads[0] : nullptr;
    if (!c.handTo) ListChannel(c);
    return;
  }
  evtproto::UnmapChannel(mapped);
  if (sent > 0) {
    // Part of the answer left: the rest cannot follow in order.
    c.closing = true;
    return;
  }
  Queue(c, evtproto::EncodeChannelAnswer(sequence, ERROR_BUSY, 0));
}

// Takes the record of the client's slot when it is ready: copied out first
// (the client may change the slot at any time), marked taken, then checked.
bool Worker::TakeFromChannel(Client &c) {
  if (!c.channel || c.channelBusy || c.closing || c.out.size() - c.outSent > kMaxAnswerBacklog) return false;
  uint8_t *ch = c.channel;
  const uint32_t state = evtproto::LoadWord(ch, evtproto::kChState);
  if (state != evtproto::kSlotReady) {
    if (state > evtproto::kSlotAnswered) {
      std::string why = "channel slot in an unknown state (" + std::to_string(state) + ")";
      Refuse(c, why.c_str(), 0, false);
    }
    return false;
  }
  const uint32_t sequence = evtproto::LoadWord(ch, evtproto::kChSequence);
  const uint32_t length = evtproto::LoadWord(ch, evtproto::kChLength);
  if (length > evtproto::kChannelPayloadMax) {
    std::string why = "channel record of " + std::to_string(length) + " bytes, beyond its slot";
    AnswerChannel(c, sequence, ERROR_INVALID_DATA, 0);
    Refuse(c, why.c_str(), 0, false);
    return false;
  }
  m_copy.resize(length);
  if (length) std::memcpy(m_copy.data(), ch + evtproto::kChannelPayloadAt, length);
  evtproto::StoreWord(ch, evtproto::kChState, evtproto::kSlotTaken);
  Pending p;
  p.client = c.id;
  p.uid = c.uid;
  p.pid = c.pid;
  p.sequence = sequence;
  p.viaChannel = true;
  evtproto::Fault f = evtproto::DecodeReport(m_copy.data(), length, &p.event);
  if (f != evtproto::Fault::kNone) {
    std::string why = std::string(evtproto::FaultText(f)) + " in its channel";
    AnswerChannel(c, sequence, ERROR_INVALID_DATA, 0);
    Refuse(c, why.c_str(), 0, false);
    return false;
  }
  c.channelBusy = true;
  ListChannel(c);
  c.lastActivity = c.channelLastNs / 1000000;
  m_pending.push_back(std::move(p));
  return true;
}

// A channel that just gave a record, or is new (its first record is about to
// come), is looked at while this thread waits awake; not one that is still to
// be handed to the first thread (its client goes on waking this one).
void Worker::ListChannel(Client &c) {
  c.channelLastNs = NowNs();
  if (!c.channelListed && !c.handTo && m_awakeChannels.size() < kMaxAwakeChannels) {
    c.channelListed = true;
    m_awakeChannels.push_back(&c);
  }
}

void Worker::AnswerChannel(Client &c, uint32_t sequence, DWORD status, uint32_t number) {
  uint8_t *ch = c.channel;
  c.channelBusy = false;
  evtproto::StoreWord(ch, evtproto::kChSequence, sequence);
  evtproto::StoreWord(ch, evtproto::kChStatus, status);
  evtproto::StoreWord(ch, evtproto::kChNumber, number);
  evtproto::StoreWord(ch, evtproto::kChState, evtproto::kSlotAnswered);
  // A client asleep on the futex is woken there, one of an earlier build
  // (asleep in poll()) by a kWake frame.
  const uint32_t asleep = evtproto::LoadWord(ch, evtproto::kChClientAsleep);
  if (asleep == evtproto::kClientAsleepOnFutex)
    evtproto::WakeWord(ch, evtproto::kChState);
  else if (asleep)
    Queue(c, evtproto::EncodeEmpty(evtproto::kWake, 0));
}

// Waits awake until `until` for a record in the listed channels (true: taken,
// in m_pending) or an event of epoll (*n of them in `events`); the sockets
// are looked at every kPollNs however busy the channels keep it. The listed
// channels' clients are told the service is awake.
bool Worker::WaitAwake(int64_t until, int *n, std::vector<struct epoll_event> &events) {
  for (Client *c : m_awakeChannels)
    if (!c->channelAwake) {
      evtproto::StoreWord(c->channel, evtproto::kChServiceAsleep, 0);
      c->channelAwake = true;
    }
  int64_t gatherUntil = 0;
  for (unsigned spin = 1;; ++spin) {
    int64_t now = NowNs();
    if (now - m_lastPollNs >= kPollNs) {
      m_lastPollNs = now;
      *n = epoll_wait(m_epoll, events.data(), int(events.size()), 0);
      if (*n != 0) return gatherUntil != 0;
    }
    bool taken = false;
    for (size_t i = 0; i < m_awakeChannels.size(); ++i) taken = TakeFromChannel(*m_awakeChannels[i]) || taken;
    if (taken && !gatherUntil) gatherUntil = now + kGatherNs;
    if (gatherUntil) {
      // More records of clients that are about to send theirs join this turn's group.
      bool coming = false;
      for (Client *c : m_awakeChannels)
        coming = coming || (!c->channelBusy && !c->closing && c->channelLastNs > now - kActiveNs);
      if (!coming || now >= gatherUntil) return true;
      evtproto::Pause();
      continue;
    }
    if (now >= until) return false;
    if (spin % 64 == 0)
      sched_yield();  // a client that shares this CPU gets it
    else
      evtproto::Pause();
  }
}

// Before the thread sleeps: every listed channel says so, and is looked at
// once more (a record made ready before its client could see that is taken
// now). Channels quiet for long leave the list.
bool Worker::Doze() {
  for (Client *c : m_awakeChannels)
    if (c->channelAwake) {
      evtproto::StoreWord(c->channel, evtproto::kChServiceAsleep, 1);
      c->channelAwake = false;
    }
  bool taken = false;
  for (size_t i = 0; i < m_awakeChannels.size(); ++i) taken = TakeFromChannel(*m_awakeChannels[i]) || taken;
  const int64_t old = NowNs() - kChannelRecentNs;
  m_awakeChannels.erase(std::remove_if(m_awakeChannels.begin(), m_awakeChannels.end(),
                                       [old](Client *c) {
                                         if (c->channelLastNs >= old) return false;
                                         c->channelListed = false;
                                         return true;
                                       }),
                        m_awakeChannels.end());
  return taken;
}

}  // namespace eventlogd
