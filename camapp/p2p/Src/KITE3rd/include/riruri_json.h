// Handle-based JSON objects of the P2P stack's control requests (over json-c).
// Functions return 0 on success unless stated; "borrowed" handles stay owned
// by their parent.
#pragma once
#include <cstdint>

struct json_object;
typedef json_object *RiruriJson;

enum {
    RIRURI_JSON_ER_INVALID = -40002,   // null argument, unparsable text, failed release
    RIRURI_JSON_ER_CLONE = -40006,
    RIRURI_JSON_ER_TYPE = -43001,
    RIRURI_JSON_ER_ADD = -43002,
    RIRURI_JSON_ER_MISSING = -43003,
    RIRURI_JSON_ER_INDEX = -43004,
};

// Only a top-level object or array is accepted.
int Riruri_Json_Obj_Create_From_String(const char *text, RiruriJson *out);
RiruriJson Riruri_Json_Obj_New_Empty_Obj();
RiruriJson Riruri_Json_Obj_New_Empty_Array();
RiruriJson Riruri_Json_Obj_New_Bool(int value);
RiruriJson Riruri_Json_Obj_New_Int(int64_t value);
RiruriJson Riruri_Json_Obj_New_Double(double value);
RiruriJson Riruri_Json_Obj_New_String(const char *value);
// 0 when this released the last reference, else -40002.
int Riruri_Json_Obj_Release(RiruriJson h);

// -> member count, or an error code.
int Riruri_Json_Obj_Get_length(RiruriJson obj);
int Riruri_Json_Obj_Get_Key_Name(RiruriJson obj, int index, const char **key);
// The object takes the value.
int Riruri_Json_Obj_Obj_Add(RiruriJson obj, const char *key, RiruriJson value);
int Riruri_Json_Obj_Obj_Remove(RiruriJson obj, const char *key);
int Riruri_Json_Obj_Get_Sub_Obj(RiruriJson obj, const char *key, RiruriJson *sub);

// -> the json-c type number.
int Riruri_Json_Obj_Get_Type(RiruriJson h);
int Riruri_Json_Obj_Get_Bool(RiruriJson h, int *out);
int Riruri_Json_Obj_Get_Int(RiruriJson h, int64_t *out);
int Riruri_Json_Obj_Get_Double(RiruriJson h, double *out);
int Riruri_Json_Obj_Get_String(RiruriJson h, const char **out);
int Riruri_Json_Obj_Get_Sub_Obj_Int(RiruriJson obj, const char *key, int64_t *out);
int Riruri_Json_Obj_Get_Sub_Obj_Bool(RiruriJson obj, const char *key, int *out);
int Riruri_Json_Obj_Get_Sub_Obj_Double(RiruriJson obj, const char *key, double *out);
int Riruri_Json_Obj_Get_Sub_Obj_String(RiruriJson obj, const char *key, const char **out);

// -> element count, or an error code.
int Riruri_Json_Obj_Get_Array_length(RiruriJson arr);
int Riruri_Json_Obj_Array_Add(RiruriJson arr, RiruriJson value);
// index == length appends; a larger index gives -43004.
int Riruri_Json_Obj_Array_Insert(RiruriJson arr, int index, RiruriJson value);
int Riruri_Json_Obj_Array_Delete(RiruriJson arr, int index, int count);
int Riruri_Json_Obj_Get_Array_Element(RiruriJson arr, int index, RiruriJson *element);

// Compact text owned by the handle.
const char *Riruri_Json_Obj_To_String(RiruriJson h);
int Riruri_Json_Obj_Clone_Obj(RiruriJson h, RiruriJson *copy);
int Riruri_Json_Obj_Equal(RiruriJson a, RiruriJson b, int *equal);
