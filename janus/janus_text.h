// The text form of every request sent to the gateway, and the transaction
// ids that tie a reply to its request. No state shared between threads;
// any thread.
#ifndef PARLEY_JANUS_JANUS_TEXT_H_
#define PARLEY_JANUS_JANUS_TEXT_H_

#include <json/json.h>

#include <cstdint>
#include <string>

namespace parley {

// The styled form (members sorted, one a line, three spaces of
// indentation) without the writer's final line break: Janus 1.1 reads a
// frame as a sequence of JSON texts and answers a trailing line break alone
// with error 454, never handling the request.
std::string JanusRequestText(const Json::Value& request);

// The text of an audiobridge "message" request: the envelope (transaction,
// session, handle) around `body`, with `jsep` when it is not null.
std::string MessageText(const std::string& transaction, int64_t session_id,
                        int64_t handle_id, const Json::Value& body,
                        const Json::Value* jsep);

// The text of a "trickle" request handing the gateway one local ICE
// candidate: `candidate` is the "candidate:..." attribute text, `sdp_mid`
// and `sdp_mline_index` the media section it belongs to.
std::string TrickleText(const std::string& transaction, int64_t session_id,
                        int64_t handle_id, const std::string& sdp_mid,
                        int sdp_mline_index, const std::string& candidate);

// The text of the "trickle" request that ends the local candidates.
std::string TrickleCompletedText(const std::string& transaction,
                                 int64_t session_id, int64_t handle_id);

// A new transaction id: 12 characters of A-Z, a-z, 0-9, drawn from a
// generator per thread, so calls in quick succession never repeat each
// other.
std::string RandomTransactionId();

}  // namespace parley

#endif  // PARLEY_JANUS_JANUS_TEXT_H_
