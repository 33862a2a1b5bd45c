// Errors of the layer: a message of the layer's own, or the engine's answer
// with its SQL state and hint.

#include "hyperapi_p.h"

namespace hyperapi {

// Builds error objects on the heap, from a given message and code or from the fields of a libpq
// result, and hands their fields out through a C interface. The caller owns the object until
// hyper_error_destroy, after which the strings read from it are no longer valid.
hyper_error_t *makeError(const std::string &message, int code)
{
    auto *e = new hyper_error_t;
    e->code = code;
    e->message = message;
    return e;
}

hyper_error_t *engineError(PGconn *pg, PGresult *r, const std::string &context)
{
    auto *e = new hyper_error_t;
    const char *primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const char *hint = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_HINT) : nullptr;
    std::string msg = primary ? primary : (pg ? PQerrorMessage(pg) : "");
    // libpq ends its connection messages with a line break, which would stay at the end of the
    // joined text.
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
        msg.pop_back();
    e->message = context.empty() ? msg : context + ": " + msg;
    e->sqlstate = state ? state : "";
    e->hint = hint ? hint : "";
    // The field pointers belong to the result, so it is cleared after their text is copied.
    if (r)
        PQclear(r);
    return e;
}

} // namespace hyperapi

using namespace hyperapi;

extern "C" {

hyper_error_field_value hyper_error_get_field(const hyper_error_t *error, int field)
{
    hyper_error_field_value v{};
    // A null error reads as the integer 0.
    if (!error)
        return v;
    switch (field) {
    case HYPER_ERROR_FIELD_CODE:
        v.discriminator = 0;
        v.value.integer = error->code;
        break;
    case HYPER_ERROR_FIELD_SQLSTATE:
        v.discriminator = 1;
        v.value.string = error->sqlstate.c_str();
        break;
    case HYPER_ERROR_FIELD_MESSAGE:
        v.discriminator = 1;
        v.value.string = error->message.c_str();
        break;
    default:
        v.discriminator = 1;
        v.value.string = error->hint.c_str();
    }
    return v;
}

void hyper_error_destroy(hyper_error_t *error)
{
    delete error;
}

} // extern "C"
