// The batch handling both receive loops share.
#include "server/receive/record_batch.h"

namespace pelmora {

void RecordBatch::Filed::Forward(forward::RecordKind kind, CallType type, std::string_view text) {
  forwarded_.push_back({kind, type, text, {}, false});
}

void RecordBatch::Filed::Forward(forward::RecordKind kind, CallType type, std::string&& own) {
  forwarded_.push_back({kind, type, {}, std::move(own), true});
}

void RecordBatch::Filed::Clear() {
  key.clear();
  first_part = 0;
  parts = 0;
  answered = false;
  reply.clear();
  counted.clear();
  forwarded_.clear();
}

void RecordBatch::Handle(size_t count, ChannelStep& step, std::vector<Reply>* replies) {
  replies->resize(count);
  for (Reply& reply : *replies) {
    reply.send = reply.copy = false;
    reply.text.clear();
    reply.answers = kNone;
  }
  // Sized before the first record is filed: a channel's records may refer to what it keeps
  // for them until the batch is written.
  if (filed_.size() < count) filed_.resize(count);
  used_ = 0;
  copies_.clear();
  counted_.Clear();
  counted_.channel = channel_;
  counted_.datagrams = count;
  store_.BeginBatch();
  for (size_t i = 0; i < count; ++i) {
    if (!step.Recognise(i)) {
      ++counted_.unknown;
      continue;
    }
    std::string key = step.Key(i);
    Reply& reply = (*replies)[i];
    if (!key.empty() && duplicates_.CheckAndRemember(key, &reply.text)) {
      // A copy: answered as the record was, and nothing else. A record of this very batch
      // has no reply yet: the copy gets the one it will get.
      ++counted_.duplicates;
      reply.send = reply.copy = !reply.text.empty();
      if (!reply.send) {
        for (size_t f = 0; f < used_; ++f) {
          if (filed_[f].key == key) {
            copies_.emplace_back(i, filed_[f].index);
            break;
          }
        }
      }
      continue;
    }
    Filed& filed = filed_[used_++];
    filed.Clear();
    filed.index = i;
    filed.key = std::move(key);
    step.File(i, &filed);
  }
  if (forwarder_ != nullptr) ForwardBatch();
  store_.EndBatch();

  for (size_t f = 0; f < used_; ++f) {
    Filed& filed = filed_[f];
    bool kept = true;
    for (size_t p = 0; p < filed.parts; ++p) {
      kept = store_.PartKept(filed.first_part + p) && kept;
    }
    store_.ReportKept(kept);
    if (!kept) {
      // Nowhere on disk: no acknowledgement, so that the gateway sends it again, and the
      // copy is then handled anew (its records were taken out of their files again).
      duplicates_.Forget(filed.key);
      ++counted_.acks_withheld;
      continue;
    }
    if (counters_ != nullptr) {
      for (CounterBatch::Record& record : filed.counted) {
        counted_.records.push_back(std::move(record));
      }
    }
    if (!filed.answered) continue;
    ++counted_.acks_sent;
    Reply& reply = (*replies)[filed.index];
    reply.text = std::move(filed.reply);
    reply.send = true;
    reply.answers = filed.index;
    duplicates_.SetReply(filed.key, reply.text);
  }
  for (const auto& [copy, original] : copies_) {
    const Reply& answered = (*replies)[original];
    if (!answered.send) continue;
    Reply& reply = (*replies)[copy];
    reply.text = answered.text;
    reply.send = reply.copy = true;
    reply.answers = original;
  }
  if (counters_ != nullptr) {
    counters_->Add(counted_, store_.write_failures(), store_.clock().Now());
  }
}

void RecordBatch::ForwardBatch() {
  outbox_.clear();
  for (size_t f = 0; f < used_; ++f) {
    for (const Filed::Forwarded& record : filed_[f].forwarded_) {
      outbox_.push_back({record.kind, record.type, forwarded_channel_,
                         record.owned ? std::string_view(record.own) : record.text});
    }
  }
  forwarder_->Append(outbox_);
}

}  // namespace pelmora
