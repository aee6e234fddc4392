/* Ends a server call with any status code. The C++ status type of the RPC library names
   only the codes 0 to 16; in C a status code is an integer of the enumeration's type, so
   a code such as 102 is a valid value here. */
#include <grpc/grpc.h>

int hw_rpc_cancel_with_status(void* call, int code, const char* message) {
  return (int)grpc_call_cancel_with_status((grpc_call*)call, (grpc_status_code)code, message,
                                           NULL);
}
