// The text form of every request sent to the gateway. Any thread.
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

}  // namespace parley

#endif  // PARLEY_JANUS_JANUS_TEXT_H_
