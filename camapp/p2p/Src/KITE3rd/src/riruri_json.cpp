/*
 * Puts null checks, type checks and error codes around json-c's reference-counted objects. Handles
 * that are created, parsed or cloned belong to the caller until they are released or added to a
 * parent, while looked-up members and elements remain the parent's. The lookups by key chain a
 * member search with a typed getter, and the array edits first take the length, which also
 * validates the handle. Error codes are all negative, so they cannot be confused with a length.
 */
#include "riruri_json.h"

#include <json-c/json.h>

namespace {

bool isType(RiruriJson h, json_type t)
{
    return h != nullptr && json_object_get_type(h) == t;
}

}  // namespace

int Riruri_Json_Obj_Create_From_String(const char *text, RiruriJson *out)
{
    if (text == nullptr || out == nullptr)
        return RIRURI_JSON_ER_INVALID;
    // Text that is just null also yields a null pointer here, so it is reported like unparsable
    // text.
    RiruriJson h = json_tokener_parse(text);
    if (h == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (!isType(h, json_type_object) && !isType(h, json_type_array)) {
        // A bare value such as 5 parses successfully, so its object must be released before it is
        // refused.
        json_object_put(h);
        return RIRURI_JSON_ER_TYPE;
    }
    *out = h;
    return 0;
}

RiruriJson Riruri_Json_Obj_New_Empty_Obj()
{
    return json_object_new_object();
}

RiruriJson Riruri_Json_Obj_New_Empty_Array()
{
    return json_object_new_array();
}

RiruriJson Riruri_Json_Obj_New_Bool(int value)
{
    return json_object_new_boolean(value != 0);
}

RiruriJson Riruri_Json_Obj_New_Int(int64_t value)
{
    return json_object_new_int64(value);
}

RiruriJson Riruri_Json_Obj_New_Double(double value)
{
    return json_object_new_double(value);
}

RiruriJson Riruri_Json_Obj_New_String(const char *value)
{
    return value == nullptr ? nullptr : json_object_new_string(value);
}

// json_object_put returns 1 only when the object was freed. If others still hold references the
// result is -40002, yet this reference has been given up, so the call must not be repeated.
int Riruri_Json_Obj_Release(RiruriJson h)
{
    return h != nullptr && json_object_put(h) == 1 ? 0 : RIRURI_JSON_ER_INVALID;
}

int Riruri_Json_Obj_Get_length(RiruriJson obj)
{
    if (obj == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (!isType(obj, json_type_object))
        return RIRURI_JSON_ER_TYPE;
    return json_object_object_length(obj);
}

// Finds the key by walking the members from the start, so listing all keys by index takes
// quadratic time. A negative or too large index never matches and ends in -43003. The key text
// belongs to the object and lasts only while the member does.
int Riruri_Json_Obj_Get_Key_Name(RiruriJson obj, int index, const char **key)
{
    if (obj == nullptr || key == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (!isType(obj, json_type_object))
        return RIRURI_JSON_ER_TYPE;
    int i = 0;
    json_object_object_foreach(obj, k, v)
    {
        (void)v;
        if (i++ == index) {
            *key = k;
            return 0;
        }
    }
    return RIRURI_JSON_ER_MISSING;
}

int Riruri_Json_Obj_Obj_Add(RiruriJson obj, const char *key, RiruriJson value)
{
    if (obj == nullptr || key == nullptr || value == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (!isType(obj, json_type_object))
        return RIRURI_JSON_ER_TYPE;
    // On success the caller's reference passes to the object, and a value already stored under the
    // key is released. On failure the caller still owns the value.
    return json_object_object_add(obj, key, value) == 0 ? 0 : RIRURI_JSON_ER_ADD;
}

int Riruri_Json_Obj_Obj_Remove(RiruriJson obj, const char *key)
{
    if (obj == nullptr || key == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (!isType(obj, json_type_object))
        return RIRURI_JSON_ER_TYPE;
    // Passing null for the value only tests for presence; the delete below gives no result that
    // would reveal a missing key.
    if (!json_object_object_get_ex(obj, key, nullptr))
        return RIRURI_JSON_ER_MISSING;
    // Drops the object's reference, so a borrowed handle to this member may no longer be valid.
    json_object_object_del(obj, key);
    return 0;
}

int Riruri_Json_Obj_Get_Sub_Obj(RiruriJson obj, const char *key, RiruriJson *sub)
{
    if (obj == nullptr || key == nullptr || sub == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (!isType(obj, json_type_object))
        return RIRURI_JSON_ER_TYPE;
    // A member holding JSON null counts as found: the result is 0 and *sub is null. The typed
    // getters then answer -40002 for it, whereas an absent key gives -43003.
    return json_object_object_get_ex(obj, key, sub) ? 0 : RIRURI_JSON_ER_MISSING;
}

int Riruri_Json_Obj_Get_Type(RiruriJson h)
{
    // json-c represents JSON null as a null pointer, so a null handle gives json_type_null.
    return json_object_get_type(h);
}

int Riruri_Json_Obj_Get_Bool(RiruriJson h, int *out)
{
    if (h == nullptr || out == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (!isType(h, json_type_boolean))
        return RIRURI_JSON_ER_TYPE;
    *out = json_object_get_boolean(h) ? 1 : 0;
    return 0;
}

int Riruri_Json_Obj_Get_Int(RiruriJson h, int64_t *out)
{
    if (h == nullptr || out == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (!isType(h, json_type_int))
        return RIRURI_JSON_ER_TYPE;
    *out = json_object_get_int64(h);
    return 0;
}

int Riruri_Json_Obj_Get_Double(RiruriJson h, double *out)
{
    if (h == nullptr || out == nullptr)
        return RIRURI_JSON_ER_INVALID;
    // Integers are accepted as well, so 3 reads as 3.0. The integer getter does not do the reverse
    // and refuses 3.0.
    if (!isType(h, json_type_double) && !isType(h, json_type_int))
        return RIRURI_JSON_ER_TYPE;
    *out = json_object_get_double(h);
    return 0;
}

// Makes no type check: a value that is not a string gives its JSON text, so the number 5 reads as
// "5". The text is owned by the handle and must not be freed.
int Riruri_Json_Obj_Get_String(RiruriJson h, const char **out)
{
    if (h == nullptr || out == nullptr)
        return RIRURI_JSON_ER_INVALID;
    *out = json_object_get_string(h);
    return 0;
}

// A failed lookup returns its own code and leaves *out untouched; otherwise the getter decides,
// including the null check of out.
int Riruri_Json_Obj_Get_Sub_Obj_Int(RiruriJson obj, const char *key, int64_t *out)
{
    RiruriJson sub = nullptr;
    int ret = Riruri_Json_Obj_Get_Sub_Obj(obj, key, &sub);
    return ret != 0 ? ret : Riruri_Json_Obj_Get_Int(sub, out);
}

int Riruri_Json_Obj_Get_Sub_Obj_Bool(RiruriJson obj, const char *key, int *out)
{
    RiruriJson sub = nullptr;
    int ret = Riruri_Json_Obj_Get_Sub_Obj(obj, key, &sub);
    return ret != 0 ? ret : Riruri_Json_Obj_Get_Bool(sub, out);
}

int Riruri_Json_Obj_Get_Sub_Obj_Double(RiruriJson obj, const char *key, double *out)
{
    RiruriJson sub = nullptr;
    int ret = Riruri_Json_Obj_Get_Sub_Obj(obj, key, &sub);
    return ret != 0 ? ret : Riruri_Json_Obj_Get_Double(sub, out);
}

int Riruri_Json_Obj_Get_Sub_Obj_String(RiruriJson obj, const char *key, const char **out)
{
    RiruriJson sub = nullptr;
    int ret = Riruri_Json_Obj_Get_Sub_Obj(obj, key, &sub);
    return ret != 0 ? ret : Riruri_Json_Obj_Get_String(sub, out);
}

int Riruri_Json_Obj_Get_Array_length(RiruriJson arr)
{
    if (arr == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (!isType(arr, json_type_array))
        return RIRURI_JSON_ER_TYPE;
    return static_cast<int>(json_object_array_length(arr));
}

int Riruri_Json_Obj_Array_Add(RiruriJson arr, RiruriJson value)
{
    if (arr == nullptr || value == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (!isType(arr, json_type_array))
        return RIRURI_JSON_ER_TYPE;
    // As with object members, the array takes over the caller's reference only on success.
    return json_object_array_add(arr, value) == 0 ? 0 : RIRURI_JSON_ER_ADD;
}

int Riruri_Json_Obj_Array_Insert(RiruriJson arr, int index, RiruriJson value)
{
    // Returns the length function's error unchanged, which covers both a null handle and one that
    // is not an array.
    int n = Riruri_Json_Obj_Get_Array_length(arr);
    if (n < 0)
        return n;
    if (value == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (index < 0 || index > n)
        return RIRURI_JSON_ER_INDEX;
    // Also handles the empty array, where 0 is the only valid index, so the code below can rely on
    // a last element at n - 1.
    if (index == n)
        return Riruri_Json_Obj_Array_Add(arr, value);
    // Move the later elements up by one, from the end downwards; each move
    // takes a reference before the slot's old holder is released.
    if (json_object_array_add(arr, json_object_get(json_object_array_get_idx(arr, n - 1))) != 0)
        return RIRURI_JSON_ER_ADD;
    // Inserting x at 1 in [a, b, c]: the append gives [a, b, c, c], the loop runs for i = 2 and
    // gives [a, b, b, c], and the final store gives [a, x, b, c].
    for (int i = n - 1; i > index; i--)
        json_object_array_put_idx(arr, i, json_object_get(json_object_array_get_idx(arr, i - 1)));
    return json_object_array_put_idx(arr, index, value) == 0 ? 0 : RIRURI_JSON_ER_ADD;
}

int Riruri_Json_Obj_Array_Delete(RiruriJson arr, int index, int count)
{
    int n = Riruri_Json_Obj_Get_Array_length(arr);
    if (n < 0)
        return n;
    if (index < 0 || index >= n)
        return RIRURI_JSON_ER_INDEX;
    // A negative count must be stopped here because json-c takes an unsigned one. A range past the
    // end is refused whole: with 3 elements, index 1 and count 3 delete nothing.
    if (count < 0 || json_object_array_del_idx(arr, index, count) != 0)
        return RIRURI_JSON_ER_MISSING;
    return 0;
}

int Riruri_Json_Obj_Get_Array_Element(RiruriJson arr, int index, RiruriJson *element)
{
    int n = Riruri_Json_Obj_Get_Array_length(arr);
    if (n < 0)
        return n;
    if (element == nullptr)
        return RIRURI_JSON_ER_INVALID;
    if (index < 0 || index >= n)
        return RIRURI_JSON_ER_MISSING;
    *element = json_object_array_get_idx(arr, index);
    // An element that is JSON null is stored as a null pointer, so it is reported as missing, like
    // an index out of range.
    return *element != nullptr ? 0 : RIRURI_JSON_ER_MISSING;
}

const char *Riruri_Json_Obj_To_String(RiruriJson h)
{
    // The text sits in a buffer inside the object; it is lost when the handle is released and may
    // be replaced when the object is turned into text again.
    return h == nullptr ? nullptr : json_object_to_json_string_ext(h, JSON_C_TO_STRING_PLAIN);
}

// Copies by printing and parsing again, so the copy shares no members with the original. The
// caller must release it.
int Riruri_Json_Obj_Clone_Obj(RiruriJson h, RiruriJson *copy)
{
    if (h == nullptr || copy == nullptr)
        return RIRURI_JSON_ER_INVALID;
    *copy = json_tokener_parse(Riruri_Json_Obj_To_String(h));
    return *copy != nullptr ? 0 : RIRURI_JSON_ER_CLONE;
}

int Riruri_Json_Obj_Equal(RiruriJson a, RiruriJson b, int *equal)
{
    if (a == nullptr || b == nullptr || equal == nullptr)
        return RIRURI_JSON_ER_INVALID;
    *equal = json_object_equal(a, b) ? 1 : 0;
    return 0;
}
