// Virtual-fence engine: turns tracked object positions (640 x 360 detection
// picture) into fence events. An object that enters the fence rectangle or
// leaves the exit region raises a flag and a voice prompt; an object crossing
// the counting line while the custom-alarm schedule is open is counted in or
// out; every position also says whether a human stands in the loitering or
// the unattended region, which the fence thread times.
//
// The geometry is the table `lines` of 17 directed segments whose end points
// come from the video settings' FenceInfo each time an engine is created. One
// engine runs at a time, in `svc`, guarded by fence_svc_mutex: the fence
// thread holds the mutex while it feeds one frame, and whoever installs a new
// engine (fence_svc_install) swaps it in under the mutex and destroys the old
// one after releasing it.
//
// The engine itself is not thread-safe: feed it from one thread.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct fence_point {
    int32_t x;
    int32_t y;
};

// Attr bits: 0x1 entering allowed, 0x2 leaving allowed, 0x4 the right-hand
// side of first -> second is inside. Types below; any other type is a fence line.
enum { FENCE_ATTR_ENTER_OK = 0x1, FENCE_ATTR_LEAVE_OK = 0x2, FENCE_ATTR_RIGHT_INSIDE = 0x4 };
enum { FENCE_LINE = 0, FENCE_LINGER_EDGE = 1, FENCE_UNMAN_EDGE = 2, FENCE_EXIT_OUTLINE = 3, FENCE_COUNT_LINE = 4 };

struct fence_line {
    fence_point first;
    fence_point second;
    int32_t attr;
    int32_t type;
};

// object id: the tracker's target id; 0 means no object.
struct fence_input_event {
    int32_t x;
    int32_t y;
    uintptr_t id;
};

enum { FENCE_STATE_NEW = 0, FENCE_STATE_INSIDE = 1, FENCE_STATE_OUTSIDE = 2 };
constexpr int32_t FENCE_NO_POSITION = INT32_MAX;
constexpr int32_t FENCE_OBJECT_LIFE = 1000;

struct fence_objectect_state {
    int32_t last_x; // FENCE_NO_POSITION in both: no position yet
    int32_t last_y;
    int32_t state;
    fence_line line; // the last line that classified the object
    uintptr_t id;
    int32_t life;
};

struct fence_stat {
    int32_t in;
    int32_t out;
    int32_t ill_in;
    int32_t ill_out;
    int32_t pop_in;
    int32_t inside;
};

enum { FENCE_EVENT_ENTERED = 1, FENCE_EVENT_LEFT = 2, FENCE_EVENT_STAT = 3 };

// Types 1 and 2 carry the classifying line (first x, first y, second x,
// second y, attr, type); type 3 the six statistics counters.
struct fence_out_event {
    int32_t type;
    int32_t value[6];
    uintptr_t id;
};
using fence_out_listener = void (*)(fence_out_event);

constexpr int FENCE_LINE_NUM = 17;
// The line table: 0-3 fence rectangle, 4-7 exit region, 8-11 loitering
// region, 12-15 unattended region, 16 counting line. Points are refreshed from
// FenceInfo (FencePoint0..17) by every engine creation; attr and type are fixed.
extern fence_line lines[FENCE_LINE_NUM];

// Flags the engine raises; plain ints polled by other threads.
extern int b_intrude;                // fence entered (motion Type bit 0x040)
extern int b_leave;                  // exit region left (bit 0x080)
extern int b_about;                  // counting line crossed
extern int dealingsType;             // 1 last crossing counted in, 2 out
extern int is_have_human;            // a position fell in the loitering region
extern int Unmanned_area_have_human; // a position fell in the unattended region
// 1 while the custom-alarm schedule is open: counting-line crossings count only then.
extern int about_start;

class fence {
public:
    fence();

    void set_lines(fence_line *table, int count);
    void set_max_object_num(int n) { max_object_num_ = n; }
    int get_recorded_object_num() const { return int(recorder_.size()); }
    int get_current_inside_object_num() const;
    void register_out_event_listener(fence_out_listener listener) { listeners_.push_back(listener); }

    // 1 when the point is on the right-hand side of first -> second (on the line counts).
    static int check_is_right_hand_size_of_line(fence_point p, const fence_line &line);
    // 1 when segment p1-p2 crosses or touches the line's segment.
    static int check_is_cross_with_line(fence_point p1, fence_point p2, const fence_line &line);
    // Even-odd test over the closed polygon; a point on a vertical edge's
    // crossing abscissa is inside; an empty list contains nothing.
    static int check_is_in_polygon(fence_point p, const std::vector<fence_point> &polygon);
    // Nearest fence line / exit outline (first of equals); null when there is none.
    const fence_line *get_closest_line(fence_point p) const;
    const fence_line *get_closest_outline(fence_point p) const;

    bool check_object_is_recorded(uintptr_t id) const { return recorder_.count(id) != 0; }
    void set_object_into_recorder(uintptr_t id);
    fence_objectect_state &get_object_state(uintptr_t id);

    // Classifies the object by a fence line or exit outline and stores the line.
    void update_object_state(fence_objectect_state &state, fence_point p, const fence_line &line);
    // Counts a counting-line crossing in or out and stores the line.
    void update_passenger_flow_state(fence_objectect_state &state, fence_point p, const fence_line &line);
    void generate_output_event(const fence_objectect_state &state, int type);

    void put_input_event(const fence_input_event &event);
    void put_input_event_raw(const fence_input_event &event);
    int put_input_event_array(const fence_input_event *events, int count);
    void half_life_check();
    void fence_result() const;

    const fence_stat &stat() const { return stat_; }
    fence_stat stat_copy();

    const std::vector<fence_point> &fence_polygon() const { return fence_polygon_; }
    const std::vector<fence_point> &linger_polygon() const { return linger_polygon_; }
    const std::vector<fence_point> &unman_polygon() const { return unman_polygon_; }
    const std::vector<fence_point> &exit_polygon() const { return exit_polygon_; }

private:
    static const fence_line *closest(const std::vector<fence_line> &list, fence_point p);
    void classify_first_position(fence_objectect_state &state, fence_point p);

    std::unordered_map<uintptr_t, fence_objectect_state> recorder_;
    std::vector<fence_out_listener> listeners_;
    std::vector<fence_point> fence_polygon_;
    std::vector<fence_point> linger_polygon_;
    std::vector<fence_point> unman_polygon_;
    std::vector<fence_point> exit_polygon_;
    std::vector<fence_line> fence_lines_;
    std::vector<fence_line> exit_outlines_;
    std::vector<fence_line> count_lines_;
    fence_stat stat_{};
    int max_object_num_ = 10; // kept, not enforced
    int call_counter_ = 0;
    fence_stat stat_copy_{};
    std::mutex stat_mutex_;
};

std::string point_str(fence_point p);
std::string line_str(const fence_line &line);
std::string stat_str(const fence_stat &stat);

// The voice-prompt player the program registers at start (prompt code,
// microseconds to hold the speaker beyond the prompt); the engine and the
// fence thread ask for their prompts through it. Until one is registered (or
// after nullptr) they ask for none. Registering may happen while the fence
// thread runs.
using fence_prompt_player = int (*)(unsigned prompt, int extraUs);
void fence_set_prompt_player(fence_prompt_player play);
// Plays prompt through the registered player; nothing when none is.
void fence_play_prompt(unsigned prompt, int extraUs);

// The running engine and its mutex.
extern fence *svc;
extern std::mutex fence_svc_mutex;

// Null when the table is null or count <= 0; else a new engine over the table
// (points refreshed from FenceInfo first).
fence *fence_svc_create(fence_line *table, int count);
void fence_svc_destroy(fence *engine); // null accepted
void fence_svc_put_input_event(fence *engine, int x, int y, uintptr_t id);
int fence_svc_put_input_event_array(fence *engine, const fence_input_event *events, int count); // 0 for null
void fence_svc_register_cb(fence *engine, fence_out_listener listener);
void fence_result(fence *engine);
// Builds an engine from `lines` (17) and makes it the running one; the
// previous engine is destroyed outside the mutex. Objects start afresh.
void fence_svc_install(void);
