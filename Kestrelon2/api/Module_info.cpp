// The cmdINFO questions and the cmdDEBUG echo. Each reply is the first packet that starts
// like the question (the Link's receivePacket), checked field by field before use.
#include "Module.h"

#include "aUEI.h"

#include <string.h>

namespace Veltrane {
namespace Kestrelon {

namespace {

// cmdINFO sub-commands and the data lengths of their replies.
constexpr uint8_t kInfoBuild = 0xFF;
constexpr uint8_t kInfoHasUEI = 1;
constexpr uint8_t kInfoClassQuantity = 4;
constexpr uint8_t kInfoSubClassQuantity = 5;
constexpr uint8_t kInfoEntityGroup = 6;
constexpr uint8_t kBuildReplyLength = 6;    // 73, 0xFF, build (4 bytes)
constexpr uint8_t kHasUEIReplyLength = 6;   // 73, 1, command, option, index, code
constexpr uint8_t kClassReplyLength = 4;    // 73, 4, class, quantity
constexpr uint8_t kSubClassReplyLength = 5; // 73, 5 or 6, class, sub-class, answer

// With get 0x40 and set 0x80 the mask is 0xC0: hasUEI takes 0, 0x40 or 0x80 and refuses both bits
// together or any other bit.
constexpr uint8_t kHasUEIFlagsAllowed = ueiOPTION_GET | ueiOPTION_SET;
// The command takes one data byte, which leaves 27 for the payload.
constexpr size_t kDebugMax = aPACKET_MAX_DATA - 1;

aErr sCode(uint8_t code)
{
    // Tests the module's byte before the cast, so a code beyond aErrLast becomes aErrUnknown.
    return code > aErrLast ? aErrUnknown : aErr(code);
}

} // namespace

// Callers must have checked that m_link exists and keep length at 27 or less, since the command
// byte plus the request must fit in match. Their reply buffers hold a full packet.
aErr Module::infoExchange(const uint8_t* request, uint8_t length, uint8_t matchLength,
                          uint8_t* reply, uint8_t* replyLength)
{
    aErr e = m_link->sendPacket(m_address, cmdINFO, length, request);
    if (e != aErrNone) return e;
    uint8_t match[aPACKET_MAX_DATA];
    match[0] = cmdINFO;
    memcpy(match + 1, request, length);
    *replyLength = matchLength;
    // *replyLength goes in as the number of bytes of match to compare and comes back as the
    // reply's length. With matchLength 1 only cmdINFO is compared, so the caller must check the
    // rest.
    return m_link->receivePacket(m_address, match, replyLength, reply);
}

aErr Module::getBuild(uint32_t* build)
{
    if (!build) return aErrParam;
    if (!m_link) return aErrInitialization;
    if (!m_link->isConnected()) return aErrConnection;
    const uint8_t request[] = {kInfoBuild};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    // Matches two bytes, cmdINFO and kInfoBuild, so replies to other info questions are passed
    // over.
    const aErr e = infoExchange(request, sizeof request, 2, reply, &length);
    if (e != aErrNone) return e;
    // The exact length guarantees that the four build bytes at offsets 2 to 5 are present.
    if (length != kBuildReplyLength) return aErrSize;
    *build = aUEI_RetrieveInt(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags)
{
    if ((flags & ~kHasUEIFlagsAllowed) != 0 || flags == kHasUEIFlagsAllowed) return aErrParam;
    if (!isConnected()) return aErrConnection;
    const uint8_t request[] = {kInfoHasUEI, command, option, index, flags};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr e = infoExchange(request, sizeof request, 1, reply, &length);
    if (e != aErrNone) return e;
    // Compares sub-command, command, option and index but not the flags: the request has five
    // bytes, and the reply holds the result code where the fifth would be.
    if (length != kHasUEIReplyLength || memcmp(reply + 1, request, 4) != 0) return aErrUnknown;
    return sCode(reply[5]);
}

aErr Module::classQuantity(uint8_t entityClass, uint8_t* quantity)
{
    if (!quantity) return aErrParam;
    *quantity = 0;
    if (!isConnected()) return aErrConnection;
    const uint8_t request[] = {kInfoClassQuantity, entityClass};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr e = infoExchange(request, sizeof request, 1, reply, &length);
    if (e != aErrNone) return e;
    // The length is tested first, so the compare and reply[3] stay within the received bytes. On a
    // mismatch *quantity keeps the 0 set above.
    if (length != kClassReplyLength || memcmp(reply + 1, request, sizeof request) != 0)
        return aErrUnknown;
    *quantity = reply[3];
    return aErrNone;
}

// Sub-class questions: 73, question, class, sub-class -> the same four bytes, then the answer.
aErr Module::subClassQuery(uint8_t question, uint8_t entityClass, uint8_t subClass, uint8_t* answer)
{
    if (!answer) return aErrParam;
    *answer = 0;
    if (!isConnected()) return aErrConnection;
    const uint8_t request[] = {question, entityClass, subClass};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    const aErr e = infoExchange(request, sizeof request, 1, reply, &length);
    if (e != aErrNone) return e;
    // For question 5, class 3 and sub-class 1 the reply must be 73, 5, 3, 1 and the answer;
    // anything else leaves *answer at 0.
    if (length != kSubClassReplyLength || memcmp(reply + 1, request, sizeof request) != 0)
        return aErrUnknown;
    *answer = reply[4];
    return aErrNone;
}

aErr Module::subClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t* quantity)
{
    return subClassQuery(kInfoSubClassQuantity, entityClass, subClass, quantity);
}

aErr Module::entityGroup(uint8_t entityClass, uint8_t subClass, uint8_t* group)
{
    return subClassQuery(kInfoEntityGroup, entityClass, subClass, group);
}

aErr Module::debug(const uint8_t* data, size_t length)
{
    if (!isConnected()) return aErrConnection;
    if (length > kDebugMax || (length > 0 && !data)) return aErrParam;
    aErr e = m_link->sendPacket(m_address, cmdDEBUG, uint8_t(length), data);
    if (e != aErrNone) return e;
    const uint8_t match[] = {cmdDEBUG};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = sizeof match;
    e = m_link->receivePacket(m_address, match, &replyLength, reply);
    if (e != aErrNone) return e;
    // The command byte precedes the echo, so 3 bytes sent must give a reply length of 4. For
    // length 0 memcmp is skipped, as data may be null.
    if (replyLength != length + 1 || (length > 0 && memcmp(reply + 1, data, length) != 0))
        return aErrIO;
    return aErrNone;
}

} // namespace Kestrelon
} // namespace Veltrane
