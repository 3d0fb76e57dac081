/*
 * Turns the positions of tracked objects into fence alarms, occupancy flags and in/out counts.
 * fence_svc_install builds an engine from the lines table after its coordinates are refreshed from
 * runVideoCfg, and publishes it in svc. Positions then arrive singly through put_input_event or in
 * batches through put_input_event_array, which smooths them. Both paths keep a state for each
 * object id in recorder_: the first position is judged by the nearest edge, later ones by the
 * lines crossed since the last stored position. A change of side updates that state and, where the
 * settings allow, plays a prompt, raises a global flag and calls the listeners.
 */
#include "fence.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "Cfg_Video.h"
#include "app_log.h"
#include "prompt_id.h"

// Order matters here: entry i takes its coordinates from the configured points by index, and each
// group of four must run round its outline, because only the first point of each edge becomes a
// polygon corner. The type and attribute values are kept; the coordinates are overwritten by
// set_lines.
fence_line lines[FENCE_LINE_NUM] = {
    {{150, 90}, {150, 270}, 6, FENCE_LINE},        {{150, 270}, {470, 270}, 6, FENCE_LINE},
    {{470, 270}, {470, 90}, 6, FENCE_LINE},        {{470, 90}, {150, 90}, 6, FENCE_LINE},
    {{400, 0}, {400, 360}, 5, FENCE_EXIT_OUTLINE}, {{400, 360}, {640, 360}, 5, FENCE_EXIT_OUTLINE},
    {{640, 360}, {640, 0}, 5, FENCE_EXIT_OUTLINE}, {{640, 0}, {400, 0}, 5, FENCE_EXIT_OUTLINE},
    {{0, 0}, {0, 360}, 4, FENCE_LINGER_EDGE},      {{0, 360}, {200, 360}, 4, FENCE_LINGER_EDGE},
    {{200, 360}, {200, 0}, 4, FENCE_LINGER_EDGE},  {{200, 0}, {0, 0}, 4, FENCE_LINGER_EDGE},
    {{400, 0}, {400, 360}, 4, FENCE_UNMAN_EDGE},   {{400, 360}, {640, 360}, 4, FENCE_UNMAN_EDGE},
    {{640, 360}, {640, 0}, 4, FENCE_UNMAN_EDGE},   {{640, 0}, {400, 0}, 4, FENCE_UNMAN_EDGE},
    {{0, 0}, {0, 0}, 4, FENCE_COUNT_LINE},
};

int b_intrude;
int b_leave;
int b_about;
int dealingsType;
int is_have_human;
int Unmanned_area_have_human;
int about_start;

// The installed engine, replaced under fence_svc_mutex. The old one is deleted right after the
// swap, so a user must hold the mutex for as long as it works with the pointer.
fence *svc;
std::mutex fence_svc_mutex;

namespace {

std::atomic<fence_prompt_player> g_promptPlayer{nullptr};

constexpr uint32_t kTypeFenceEntered = 0x040;
constexpr uint32_t kTypeFenceLeft = 0x080;

// Four closed quadrilaterals (points 0-3, 4-7, 8-11, 12-15) and the counting
// line (16 -> 17).
void RefreshPointsFromConfig(fence_line *table, int count)
{
    const FencePointXY *pt = runVideoCfg.FenceInfo.FencePoint;
    auto point = [pt](int i) { return fence_point{int32_t(pt[i].x), int32_t(pt[i].y)}; };
    for (int i = 0; i < count && i < FENCE_LINE_NUM; i++) {
        int from = i, to = i + 1;
        // The last edge of each quadrilateral returns to its first corner: entry 7 runs from point
        // 7 to point 4, not on to point 8.
        if (i < 16 && i % 4 == 3)
            to = i - 3;
        if (i == 16)
            from = 16, to = 17;
        table[i].first = point(from);
        table[i].second = point(to);
    }
}

bool HasPosition(const fence_objectect_state &s) { return s.last_x != FENCE_NO_POSITION; }

// 0 collinear, 1 or 2 by turn direction.
int Orientation(fence_point a, fence_point b, fence_point c)
{
    // Widening one factor makes the products 64-bit. For a=(0,0), b=(10,0), c=(10,10), v is 0 - 10
    // * 10 = -100, which gives 2.
    int64_t v = int64_t(b.y - a.y) * (c.x - b.x) - int64_t(b.x - a.x) * (c.y - b.y);
    return v == 0 ? 0 : v > 0 ? 1 : 2;
}

// For collinear a, b, c: b within the bounding box of a-c (inclusive).
bool OnSegment(fence_point a, fence_point b, fence_point c)
{
    return b.x <= std::max(a.x, c.x) && b.x >= std::min(a.x, c.x) && b.y <= std::max(a.y, c.y) &&
           b.y >= std::min(a.y, c.y);
}

// Inside with respect to the line: the side test equals the line's "right-hand is inside" bit.
bool InsideOf(fence_point p, const fence_line &line)
{
    // A point exactly on the line has a cross product of 0 and is reported as right-hand, so it is
    // inside just when the line has the right-inside bit.
    return fence::check_is_right_hand_size_of_line(p, line) == ((line.attr & FENCE_ATTR_RIGHT_INSIDE) ? 1 : 0);
}

} // namespace

void fence_set_prompt_player(fence_prompt_player play) { g_promptPlayer = play; }

void fence_play_prompt(unsigned prompt, int extraUs)
{
    // The pointer is loaded once, so the null test and the call use the same value even if another
    // thread replaces the player. Without a player the prompt is dropped.
    if (fence_prompt_player play = g_promptPlayer.load())
        play(prompt, extraUs);
}

fence::fence() : recorder_(1) { recorder_.max_load_factor(1.0f); }

// Rewrites the caller's table and appends to the engine's lists without clearing them, so a second
// call on the same engine would duplicate every edge.
void fence::set_lines(fence_line *table, int count)
{
    RefreshPointsFromConfig(table, count);
    for (int i = 0; i < count; i++) {
        const fence_line &l = table[i];
        switch (l.type) {
        case FENCE_LINGER_EDGE: linger_polygon_.push_back(l.first); break;
        case FENCE_UNMAN_EDGE: unman_polygon_.push_back(l.first); break;
        case FENCE_EXIT_OUTLINE:
            exit_outlines_.push_back(l);
            exit_polygon_.push_back(l.first);
            break;
        case FENCE_COUNT_LINE: count_lines_.push_back(l); break;
        default:
            fence_lines_.push_back(l);
            fence_polygon_.push_back(l.first);
            break;
        }
        __android_log_print(
            3, "common",
            " #########lines.first.x=%d lines.first.y=%d lines.second.x=%d lines.second.y=%d lines.attr=%d \n",
            l.first.x, l.first.y, l.second.x, l.second.y, l.attr);
    }
}

int fence::get_current_inside_object_num() const
{
    int n = 0;
    for (const auto &[id, s] : recorder_)
        n += s.state == FENCE_STATE_INSIDE;
    return n;
}

// The cross product is taken in 64 bits: settings allow coordinates whose
// 32-bit product would overflow.
int fence::check_is_right_hand_size_of_line(fence_point p, const fence_line &line)
{
    // For the line (150,90)-(150,270), the point (200,100) gives 0 * 10 - 180 * 50 = -9000 and so
    // 1, while (100,100) gives 9000 and so 0. If both ends of a line coincide, v is 0 for every
    // point, so no move across it ever changes sides.
    int64_t v = int64_t(line.second.x - line.first.x) * (p.y - line.first.y) -
                int64_t(line.second.y - line.first.y) * (p.x - line.first.x);
    return v <= 0 ? 1 : 0;
}

int fence::check_is_cross_with_line(fence_point p1, fence_point p2, const fence_line &line)
{
    fence_point q1 = line.first, q2 = line.second;
    int o1 = Orientation(p1, p2, q1), o2 = Orientation(p1, p2, q2);
    int o3 = Orientation(q1, q2, p1), o4 = Orientation(q1, q2, p2);
    // Each segment must separate the ends of the other. A move from (100,180) to (200,180) against
    // the line (150,90)-(150,270) gives orientations 1 and 2, then 2 and 1, so they cross.
    if (o1 != o2 && o3 != o4)
        return 1;
    // Touching ends and collinear overlap count as crossing too, which is why callers also require
    // a change of side.
    if ((o1 == 0 && OnSegment(p1, q1, p2)) || (o2 == 0 && OnSegment(p1, q2, p2)) ||
        (o3 == 0 && OnSegment(q1, p1, q2)) || (o4 == 0 && OnSegment(q1, p2, q2)))
        return 1;
    return 0;
}

// Casts a ray towards larger x and flips the result at each edge it meets. An empty polygon skips
// the loop and contains nothing.
int fence::check_is_in_polygon(fence_point p, const std::vector<fence_point> &polygon)
{
    bool inside = false;
    size_t n = polygon.size();
    for (size_t i = 0, j = n - 1; i < n; j = i++) {
        const fence_point &a = polygon[i], &b = polygon[j];
        // Counts a corner for only one of two edges that pass through it, and skips horizontal
        // edges, so the division below never has a zero divisor. As a result, in a rectangle from
        // y 90 to y 270, a point at y 90 can be inside but one at y 270 is not.
        if ((a.y > p.y) == (b.y > p.y))
            continue;
        int64_t x = a.x + int64_t(p.y - a.y) * (b.x - a.x) / (b.y - a.y);
        if (x == p.x)
            return 1;
        if (x > p.x)
            inside = !inside;
    }
    return inside ? 1 : 0;
}

// Returns a pointer into the given list, or null if the list is empty. On equal distances the
// earlier line wins.
const fence_line *fence::closest(const std::vector<fence_line> &list, fence_point p)
{
    const fence_line *best = nullptr;
    double bestDist = 1000000.0;
    for (const fence_line &l : list) {
        double ax = l.first.x, ay = l.first.y, bx = l.second.x, by = l.second.y, px = p.x, py = p.y;
        double abx = bx - ax, aby = by - ay, d;
        // The dot products tell whether the point lies beyond the second end or before the first;
        // then the distance is to that end, otherwise it is perpendicular. From (160,180) to the
        // edge (150,90)-(150,270) it is 10.
        if ((px - bx) * abx + (py - by) * aby > 0)
            d = std::hypot(px - bx, py - by);
        else if ((px - ax) * abx + (py - ay) * aby < 0)
            d = std::hypot(px - ax, py - ay);
        else
            d = std::fabs(abx * (py - ay) - aby * (px - ax)) / std::hypot(abx, aby);
        if (best == nullptr || d < bestDist) {
            best = &l;
            bestDist = d;
        }
    }
    return best;
}

const fence_line *fence::get_closest_line(fence_point p) const { return closest(fence_lines_, p); }
const fence_line *fence::get_closest_outline(fence_point p) const { return closest(exit_outlines_, p); }

void fence::set_object_into_recorder(uintptr_t id)
{
    fence_objectect_state s{};
    s.last_x = s.last_y = FENCE_NO_POSITION;
    s.state = FENCE_STATE_NEW;
    s.id = id;
    s.life = FENCE_OBJECT_LIFE;
    recorder_[id] = s;
}

// Creates the entry on first sight, in the new state and without a position. The reference points
// into recorder_ and must not be used after that entry is erased.
fence_objectect_state &fence::get_object_state(uintptr_t id)
{
    if (!check_object_is_recorded(id))
        set_object_into_recorder(id);
    return recorder_[id];
}

// The line is stored before the event goes out, so listeners see the line
// that classified the object now.
void fence::update_object_state(fence_objectect_state &state, fence_point p, const fence_line &line)
{
    // The attribute bits and this setting silence only the prompt, flag and event; the object's
    // side is recorded in either case.
    uint32_t type = runVideoCfg.MotionDetect.Type;
    state.line = line;
    if (InsideOf(p, line)) {
        state.state = FENCE_STATE_INSIDE;
        if (!(line.attr & FENCE_ATTR_ENTER_OK) && (type & kTypeFenceEntered)) {
            fence_play_prompt(PROMPT_FENCE_ENTER, 100000);
            // A relaxed atomic store lets other threads poll the flag, but it does not order any
            // other data with it.
            __atomic_store_n(&b_intrude, 1, __ATOMIC_RELAXED);
            generate_output_event(state, FENCE_EVENT_ENTERED);
        }
    } else {
        state.state = FENCE_STATE_OUTSIDE;
        if (!(line.attr & FENCE_ATTR_LEAVE_OK) && (type & kTypeFenceLeft)) {
            fence_play_prompt(PROMPT_FENCE_LEAVE, 100000);
            __atomic_store_n(&b_leave, 1, __ATOMIC_RELAXED);
            generate_output_event(state, FENCE_EVENT_LEFT);
        }
    }
}

// Unlike update_object_state, this checks no permission bits or motion settings: every reported
// crossing is counted, so going in, out and in again adds 2 to in and 1 to out. It writes the same
// state field as the fence and exit lines, so the latest crossing of any kind decides it.
void fence::update_passenger_flow_state(fence_objectect_state &state, fence_point p, const fence_line &line)
{
    state.line = line;
    if (InsideOf(p, line)) {
        state.state = FENCE_STATE_INSIDE;
        fence_play_prompt(PROMPT_ENTER, 1000000);
        __atomic_store_n(&dealingsType, 1, __ATOMIC_RELAXED);
        stat_.in++;
    } else {
        state.state = FENCE_STATE_OUTSIDE;
        fence_play_prompt(PROMPT_LEAVE, 1000000);
        __atomic_store_n(&dealingsType, 2, __ATOMIC_RELAXED);
        stat_.out++;
    }
    __atomic_store_n(&b_about, 1, __ATOMIC_RELAXED);
    printf("###########in:%d >>>>>>>>> out:%d#############\n", stat_.in, stat_.out);
}

void fence::generate_output_event(const fence_objectect_state &state, int type)
{
    fence_out_event ev{};
    ev.type = type;
    ev.id = state.id;
    if (type == FENCE_EVENT_STAT) {
        const fence_stat &s = stat_;
        int32_t v[6] = {s.in, s.out, s.ill_in, s.ill_out, s.pop_in, s.inside};
        std::copy(v, v + 6, ev.value);
    } else {
        const fence_line &l = state.line;
        int32_t v[6] = {l.first.x, l.first.y, l.second.x, l.second.y, l.attr, l.type};
        std::copy(v, v + 6, ev.value);
    }
    // Listeners run synchronously on the thread that delivered the position, before its new
    // coordinates are stored. stat_mutex_ is not held here.
    for (fence_out_listener listener : listeners_)
        listener(ev);
}

// A first position classifies the object by the nearest edge of the region
// it lies in.
void fence::classify_first_position(fence_objectect_state &state, fence_point p)
{
    // An object first seen within a region can raise an alarm without having crossed anything. If
    // the fence and exit regions overlap, both updates run and the exit outline sets the final
    // state; outside both, the object stays new.
    if (check_is_in_polygon(p, fence_polygon_))
        if (const fence_line *l = get_closest_line(p))
            update_object_state(state, p, *l);
    if (check_is_in_polygon(p, exit_polygon_))
        if (const fence_line *l = get_closest_outline(p))
            update_object_state(state, p, *l);
}

// Seeing an object renews its life, so only objects the tracker stopped
// reporting age out; one tracked for long is never taken for a newcomer.
void fence::put_input_event(const fence_input_event &event)
{
    if (event.id == 0)
        return;
    // Must come before the lookup: ageing may erase entries, and the reference taken next has to
    // stay valid to the end of the call.
    half_life_check();
    fence_objectect_state &s = get_object_state(event.id);
    s.life = FENCE_OBJECT_LIFE;
    fence_point p{event.x, event.y};
    // Where the two areas overlap, only the linger flag is raised.
    if (check_is_in_polygon(p, linger_polygon_))
        __atomic_store_n(&is_have_human, 1, __ATOMIC_RELAXED);
    else if (check_is_in_polygon(p, unman_polygon_))
        __atomic_store_n(&Unmanned_area_have_human, 1, __ATOMIC_RELAXED);
    if (!HasPosition(s)) {
        classify_first_position(s, p);
    } else {
        fence_point last{s.last_x, s.last_y};
        // A crossing changes sides: a position exactly on a line (which counts
        // as inside) is not crossed again when the object moves on inwards.
        auto firstCrossed = [&](const std::vector<fence_line> &list) -> const fence_line * {
            for (const fence_line &l : list)
                if (check_is_cross_with_line(last, p, l) && InsideOf(last, l) != InsideOf(p, l))
                    return &l;
            return nullptr;
        };
        // One step triggers at most one line of each kind. A jump from (100,180) to (500,180) over
        // a rectangle spanning x 150 to 470 is judged only by whichever crossed edge comes first
        // in the list.
        if (const fence_line *l = firstCrossed(fence_lines_))
            update_object_state(s, p, *l);
        if (const fence_line *l = firstCrossed(exit_outlines_))
            update_object_state(s, p, *l);
        // Positions are stored even while counting is off, so switching it on counts only
        // crossings made from then on.
        if (about_start == 1)
            if (const fence_line *l = firstCrossed(count_lines_))
                update_passenger_flow_state(s, p, *l);
    }
    s.last_x = p.x;
    s.last_y = p.y;
}

// Batch variant of put_input_event: it consults only the fence lines, not the exit, linger, unman
// or count entries, and leaves ageing to its caller so that it happens once per batch.
void fence::put_input_event_raw(const fence_input_event &event)
{
    if (event.id == 0)
        return;
    fence_objectect_state &s = get_object_state(event.id);
    s.life = FENCE_OBJECT_LIFE;
    fence_point p{event.x, event.y};
    if (!HasPosition(s)) {
        const fence_line *l = check_is_in_polygon(p, fence_polygon_) ? get_closest_line(p) : nullptr;
        if (l != nullptr) {
            update_object_state(s, p, *l);
        } else if (s.state == FENCE_STATE_NEW) {
            // A new object outside the fence region adds to the out count without any crossing or
            // event.
            s.state = FENCE_STATE_OUTSIDE;
            stat_.out++;
        }
    } else {
        fence_point last{s.last_x, s.last_y};
        // Keeps 80% of the last position and takes 20% of the new one, so a jump from 100 to 200
        // gives 120, then 136 if the object stays there. The smoothed point is both tested and
        // stored, so a crossing registers later than the raw move. Division truncates: 100
        // followed by 104 stays at 100.
        p = {int32_t((int64_t(last.x) * 800 + int64_t(p.x) * 200) / 1000),
             int32_t((int64_t(last.y) * 800 + int64_t(p.y) * 200) / 1000)};
        for (const fence_line &l : fence_lines_)
            if (check_is_cross_with_line(last, p, l) && InsideOf(last, l) != InsideOf(p, l)) {
                update_object_state(s, p, l);
                break;
            }
    }
    s.last_x = p.x;
    s.last_y = p.y;
}

int fence::put_input_event_array(const fence_input_event *events, int count)
{
    if (events == nullptr || count < 1)
        return 0;
    // Counted from this batch's raw positions, independently of recorder_ and of smoothing; two
    // events with the same id count twice.
    int inside = 0;
    for (int i = 0; i < count; i++) {
        fence_point p{events[i].x, events[i].y};
        if (check_is_in_polygon(p, fence_polygon_))
            if (const fence_line *l = get_closest_line(p))
                inside += InsideOf(p, *l);
    }
    for (int i = 0; i < count; i++)
        put_input_event_raw(events[i]);
    stat_.inside = inside;
    // Runs after the batch has renewed its objects. On a call that sweeps, it replaces the inside
    // figure set just above with the count from recorder_.
    half_life_check();
    {
        // Readers on other threads get this copy, so stat_ itself is updated without the lock.
        // Only batches refresh it; put_input_event does not.
        std::lock_guard lock(stat_mutex_);
        stat_copy_ = stat_;
    }
    printf("<[%s %04d]> (x:%d,y:%d) %s\n", "put_input_event_array", 314, events[0].x, events[0].y,
           stat_str(stat_).c_str());
    return 0;
}

void fence::half_life_check()
{
    // Sweeps once every hundred calls. Life is therefore measured in sweeps, not time: a call is
    // one position through put_input_event but a whole batch through put_input_event_array.
    if (call_counter_ % 100 == 0) {
        printf("<[%s %04d]> %s\n", "half_life_check", 881, stat_str(stat_).c_str());
        fflush(stdout);
        for (auto it = recorder_.begin(); it != recorder_.end();) {
            // With a life of 3, an unseen object survives two sweeps and is erased on the third.
            // No leave event is sent, and if the id returns it is treated as new.
            if (--it->second.life <= 0) {
                printf("<[%s %04d]> object(%p)  too old, erase it now\n", "half_life_check", 892,
                       reinterpret_cast<void *>(it->first));
                it = recorder_.erase(it);
            } else {
                ++it;
            }
        }
        stat_.inside = get_current_inside_object_num();
    }
    call_counter_++;
}

void fence::fence_result() const { printf("fence reult is :%s\n", stat_str(stat_).c_str()); }

fence_stat fence::stat_copy()
{
    std::lock_guard lock(stat_mutex_);
    return stat_copy_;
}

std::string point_str(fence_point p)
{
    char buf[48];
    snprintf(buf, sizeof buf, "point(%d,%d)", p.x, p.y);
    return buf;
}

std::string line_str(const fence_line &l)
{
    char buf[96];
    snprintf(buf, sizeof buf, "line(%d,%d,%d,%d,0x%04x)", l.first.x, l.first.y, l.second.x, l.second.y, l.attr);
    return buf;
}

std::string stat_str(const fence_stat &s)
{
    // The labels take 41 characters and six integers at most 11 each, so with the terminator 108
    // bytes are enough.
    char buf[128];
    snprintf(buf, sizeof buf, "in:%d out:%d ill_in:%d ill_out:%d pop_in:%d inside:%d", s.in, s.out, s.ill_in, s.ill_out,
             s.pop_in, s.inside);
    return buf;
}

// The caller owns the result and releases it with fence_svc_destroy. The table must be writable,
// since its coordinates are refreshed; a null table or non-positive count yields null.
fence *fence_svc_create(fence_line *table, int count)
{
    if (table == nullptr || count <= 0)
        return nullptr;
    auto *engine = new fence();
    engine->set_lines(table, count);
    engine->set_max_object_num(10);
    return engine;
}

void fence_svc_destroy(fence *engine) { delete engine; }

void fence_svc_put_input_event(fence *engine, int x, int y, uintptr_t id)
{
    if (engine != nullptr)
        engine->put_input_event({x, y, id});
}

int fence_svc_put_input_event_array(fence *engine, const fence_input_event *events, int count)
{
    // A null engine gives 0, the same value as a processed batch, so the result does not tell them
    // apart.
    return engine != nullptr ? engine->put_input_event_array(events, count) : 0;
}

void fence_svc_register_cb(fence *engine, fence_out_listener listener)
{
    if (engine != nullptr)
        engine->register_out_event_listener(listener);
}

void fence_result(fence *engine)
{
    if (engine != nullptr)
        engine->fence_result();
}

void fence_svc_install(void)
{
    // Built before the lock is taken, so the mutex covers only the pointer swap. The new engine
    // starts with no tracked objects, counts or listeners, so callbacks must be registered again
    // after each install.
    fence *next = fence_svc_create(lines, FENCE_LINE_NUM);
    fence *previous;
    {
        std::lock_guard lock(fence_svc_mutex);
        previous = svc;
        svc = next;
    }
    // By now svc no longer points to the old engine. On the first install previous is null, and
    // deleting null does nothing.
    fence_svc_destroy(previous);
}
