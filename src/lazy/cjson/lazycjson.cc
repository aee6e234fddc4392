/*
 * Supplies cJSON's C functions as thin forwarders, so callers written against the ordinary header
 * link without libcjson. One macro list names the functions for the module's table; a forwarder
 * picks its slot by member pointer and passes its arguments on. The value after the slot is the
 * answer given when the library cannot be used. The forwarders share one `entries` object, so an
 * item made by one call is read and freed by the same library.
 */
#include "lazy/cjson/lazycjson.h"

// The declarations the forwarders below must match.
#include <cjson/cJSON.h>

#include "lazy/lib/lazylib.h"

// Every entry point the program calls, as a slot of the type the header declares. A call
// missing here is an undefined reference when the release build links.
// clang-format off
#define HW_CJSON_API(X)                                                                        \
  X(cJSON_AddArrayToObject) X(cJSON_AddItemToArray) X(cJSON_AddNumberToObject)                \
  X(cJSON_AddObjectToObject) X(cJSON_AddStringToObject) X(cJSON_CreateNumber)                 \
  X(cJSON_CreateObject) X(cJSON_Delete) X(cJSON_GetArrayItem) X(cJSON_GetArraySize)           \
  X(cJSON_GetObjectItem) X(cJSON_GetObjectItemCaseSensitive) X(cJSON_IsArray)                 \
  X(cJSON_IsNumber) X(cJSON_IsObject) X(cJSON_IsString) X(cJSON_ParseWithLength)              \
  X(cJSON_Print) X(cJSON_free)
// clang-format on

HW_LAZYLIB_MODULE(lazycjson, HW_CJSON_API, "libcjson.so.1")

extern "C" {

// Without the library nothing was ever parsed or made: null items, false, 0, nothing to free.
cJSON* cJSON_ParseWithLength(const char* value, size_t buffer_length) {
  return entries.Call(&Api::cJSON_ParseWithLength, nullptr, value, buffer_length);
}
// The text is allocated by the library and belongs to the caller, who releases it with cJSON_free.
char* cJSON_Print(const cJSON* item) { return entries.Call(&Api::cJSON_Print, nullptr, item); }
// Deletes the item with all its children, so an item found inside a tree must not be deleted
// separately.
void cJSON_Delete(cJSON* item) { entries.CallVoid(&Api::cJSON_Delete, item); }
void cJSON_free(void* object) { entries.CallVoid(&Api::cJSON_free, object); }

int cJSON_GetArraySize(const cJSON* array) {
  return entries.Call(&Api::cJSON_GetArraySize, 0, array);
}
cJSON* cJSON_GetArrayItem(const cJSON* array, int index) {
  return entries.Call(&Api::cJSON_GetArrayItem, nullptr, array, index);
}
// Ignores case in the name: "Mode" also finds "mode", which the CaseSensitive variant below does
// not.
cJSON* cJSON_GetObjectItem(const cJSON* const object, const char* const string) {
  return entries.Call(&Api::cJSON_GetObjectItem, nullptr, object, string);
}
cJSON* cJSON_GetObjectItemCaseSensitive(const cJSON* const object, const char* const string) {
  return entries.Call(&Api::cJSON_GetObjectItemCaseSensitive, nullptr, object, string);
}

// cJSON's type checks answer false for a null item, so a lookup's result can be tested without a
// null check first.
cJSON_bool cJSON_IsNumber(const cJSON* const item) {
  return entries.Call(&Api::cJSON_IsNumber, 0, item);
}
cJSON_bool cJSON_IsString(const cJSON* const item) {
  return entries.Call(&Api::cJSON_IsString, 0, item);
}
cJSON_bool cJSON_IsArray(const cJSON* const item) {
  return entries.Call(&Api::cJSON_IsArray, 0, item);
}
cJSON_bool cJSON_IsObject(const cJSON* const item) {
  return entries.Call(&Api::cJSON_IsObject, 0, item);
}

cJSON* cJSON_CreateNumber(double num) {
  return entries.Call(&Api::cJSON_CreateNumber, nullptr, num);
}
cJSON* cJSON_CreateObject(void) { return entries.Call(&Api::cJSON_CreateObject, nullptr); }
// Success hands the item to the array; on 0 it still belongs to the caller, who must delete it.
cJSON_bool cJSON_AddItemToArray(cJSON* array, cJSON* item) {
  return entries.Call(&Api::cJSON_AddItemToArray, 0, array, item);
}
cJSON* cJSON_AddNumberToObject(cJSON* const object, const char* const name, const double number) {
  return entries.Call(&Api::cJSON_AddNumberToObject, nullptr, object, name, number);
}
cJSON* cJSON_AddStringToObject(cJSON* const object, const char* const name,
                               const char* const string) {
  return entries.Call(&Api::cJSON_AddStringToObject, nullptr, object, name, string);
}
// The new child belongs to its parent and is returned only to be filled.
cJSON* cJSON_AddObjectToObject(cJSON* const object, const char* const name) {
  return entries.Call(&Api::cJSON_AddObjectToObject, nullptr, object, name);
}
cJSON* cJSON_AddArrayToObject(cJSON* const object, const char* const name) {
  return entries.Call(&Api::cJSON_AddArrayToObject, nullptr, object, name);
}

}  // extern "C"
