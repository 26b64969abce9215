/* Session calls over the wire client, with failures as exceptions. */
#include "trv-wire.h"

#include "trv-rpc.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace trv_wire {

namespace {

std::string call_name(uint32_t call_id)
{
    // Only ids strictly between the two bounds index the table. Any other id, such as one read
    // from a bad response, is printed as a number.
    if (call_id > TRV_RPC_CALL_ERROR && call_id < TRV_RPC_CALL_MAX)
        return trv_rpc_calls[call_id].name;
    return "call " + std::to_string(call_id);
}

} // namespace

Response CheckedCalls::answer(const Request &request)
{
    // An empty result covers a failed send, a timeout, a closed connection and an unreadable
    // header alike; connection_.error() tells which.
    std::optional<Response> response = connection_.call(request, answer_ms_);
    if (!response)
        throw std::runtime_error(call_name(request.call_id()) + ": no response: " + connection_.error());
    // An error response carries call id 0 instead of the request's id, so only the other responses
    // are compared.
    if (!response->is_error() && response->call_id() != request.call_id())
        throw std::runtime_error(call_name(request.call_id()) + ": answered as " +
                                 call_name(response->call_id()));
    return *response;
}

Response CheckedCalls::ok(const Request &request)
{
    Response response = answer(request);
    if (response.is_error()) {
        char code[32];
        snprintf(code, sizeof code, "0x%llx", (unsigned long long)response.error_code());
        throw std::runtime_error(call_name(request.call_id()) + " failed with " + code);
    }
    return response;
}

uint64_t CheckedCalls::rv(const Request &request)
{
    // A failed call is a result here and not an exception. answer() still throws when no response
    // or a mismatched one arrives.
    return answer(request).error_code();
}

Bytes CheckedCalls::fetch(const std::function<Request(uint32_t)> &make)
{
    ByteArrayOut query = ok(make(0)).ay();
    if (query.has_data)
        throw std::runtime_error(call_name(make(0).call_id()) + ": a length query came back with data");
    // Capacity 0 would ask for the length again, so an empty value is fetched with capacity 1.
    uint32_t capacity = query.length ? query.length : 1;
    ByteArrayOut out = ok(make(capacity)).ay();
    // The check uses the queried length and not the capacity: after a length of 0, even one byte
    // is too many. Data shorter than the query said is accepted.
    if (!out.has_data || out.data.size() > query.length)
        throw std::runtime_error(call_name(make(0).call_id()) + ": no data, or more than the length query said");
    return out.data;
}

} // namespace trv_wire
