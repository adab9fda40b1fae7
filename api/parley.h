/* Parley: take part in audio meeting rooms from a host application.
 *
 * Conventions of this interface:
 *  1. No function returns a value and none waits for a reply. What happened
 *     comes back later through the callbacks registered with the Set...
 *     functions.
 *  2. Texts are NUL-terminated byte strings, copied without any
 *     character-set conversion. Texts passed in are owned by the caller and
 *     only read during the call.
 *  3. A pointer handed to a callback points to a zero-filled buffer of fixed
 *     size (uid 32 bytes, room id 10, room theme 64, EnterRoomResult 624)
 *     that lives only during the call; copy what you want to keep. A uid,
 *     room id or theme from a peer that does not fit its buffer whole, or
 *     holds a control byte (below 0x20, or 0x7f), is never cut: the event
 *     is dropped with a warning, and in EnterRoomResult such a room_theme
 *     or room_admin stays empty. Only `participants` (JSON, so already
 *     escaped) is cut to 511 bytes; every buffer ends with a NUL.
 *  4. Callbacks run on library threads, never on the thread that called an
 *     export (except ConnCallback, see below): the room-service receive
 *     thread for room events, the gateway thread for CreateRoomCallback,
 *     EnterRoomCallback after a join or a refusal by the audio gateway, and
 *     EnterEventCallback; the service thread for EnterRoomCallback with
 *     PARLEY_INVALID_REQUEST when the library refused the request itself
 *     (with no session running, that refusal is only logged).
 *     Two callbacks may run at the same time on different threads. Exports
 *     may be called from inside a callback.
 *  5. A NULL callback switches that callback off. Callbacks may be set at any
 *     time; they survive Close and a later Start.
 *  6. All functions may be called from any thread.
 *  7. A NULL text argument is read as the empty text. A NULL RoomSettings
 *     pointer sends nothing (a warning is logged). The text fields of
 *     RoomSettings are read up to their first NUL, and never past the
 *     field.
 */
#ifndef PARLEY_API_PARLEY_H_
#define PARLEY_API_PARLEY_H_

#include <stdbool.h>
#include <stdint.h>

#if defined(PARLEY_BUILDING_LIBRARY)
#define PARLEY_EXPORT __attribute__((visibility("default")))
#else
#define PARLEY_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Record read by CreateRoom and ChangeRoomSettings (84 bytes). */
typedef struct RoomSettings {
  char room_theme[64];           /* the room's theme */
  char room_key[16];             /* key participants give to enter */
  int32_t allow_join_in_meeting; /* non-zero: entering during a meeting */
} RoomSettings;

/* Result codes of EnterRoomResult.result. */
enum {
  PARLEY_ENTERED = 0,            /* the room was entered */
  PARLEY_NO_SUCH_ROOM = -1,      /* the room service knows no such room */
  PARLEY_WRONG_KEY = -2,         /* the room key was wrong */
  PARLEY_MEETING_RUNNING = -3,   /* a meeting runs and joining is closed */
  PARLEY_ALREADY_IN_ROOM = -4,   /* that uid is already in the room */
  PARLEY_ROOM_FULL = -5,         /* the room is full */
  PARLEY_GATEWAY_REFUSED = -6,   /* the audio gateway refused the room, or
                                    there is no gateway session to enter it */
  PARLEY_INVALID_REQUEST = -7,   /* the uid, room id, theme or key named is
                                    too long (uid over 31 bytes, room id 9,
                                    key 15, theme 63) or holds control
                                    bytes: refused by the library before
                                    sending, or by the room service */
  PARLEY_NOT_CONNECTED = -8,     /* the room-service link was down: the
                                    request could not be sent */
  PARLEY_TIMED_OUT = -9,         /* the audio gateway did not answer within
                                    the gateway_timeout_ms option */
  PARLEY_GATEWAY_LOST = -10,     /* the gateway link closed or failed */
  PARLEY_MEDIA_FAILED = -11      /* media cannot be set up on this machine
                                    (no address for ICE, a GStreamer element
                                    missing); the log text names the cause
                                    and the fix */
};

/* Record handed to EnterRoomCallback (624 bytes). On a refusal only
 * `result` is set and every other byte is zero. */
typedef struct EnterRoomResult {
  int32_t result;                /* 0 or one of the negative codes above */
  char room_theme[64];
  int32_t is_meeting;            /* non-zero while a meeting runs */
  int32_t allow_join_in_meeting;
  int32_t nums_of_participants;  /* as the room service counts them */
  char room_admin[32];           /* uid of the administrator */
  char participants[512];        /* the participant list as compact JSON
                                    and a line feed; whole elements only
                                    when it does not fit */
} EnterRoomResult;

#ifdef __cplusplus
static_assert(sizeof(RoomSettings) == 84, "RoomSettings layout");
static_assert(sizeof(EnterRoomResult) == 624, "EnterRoomResult layout");
#else
_Static_assert(sizeof(RoomSettings) == 84, "RoomSettings layout");
_Static_assert(sizeof(EnterRoomResult) == 624, "EnterRoomResult layout");
#endif

/* Callback types. */
typedef void (*ConnCallback)(int status); /* 0 connected, -1 failed */
typedef void (*CreateRoomCallback)(const char* room_id);
typedef void (*EnterRoomCallback)(const EnterRoomResult* result);
typedef void (*LeaveRoomCallback)(void);
typedef void (*KickOneCallback)(void);
typedef void (*MutedByAdminEventCallback)(const char* uid);
typedef void (*UnMutedByAdminEventCallback)(const char* uid);
typedef void (*MuteAllEventCallback)(void);
typedef void (*UnMuteAllEventCallback)(void);
typedef void (*MutedByUserEventCallback)(const char* uid);
typedef void (*UnMutedByUserEventCallback)(const char* uid);
typedef void (*KickEventCallback)(const char* uid);
typedef void (*EnterEventCallback)(const char* uid);
typedef void (*LeaveEventCallback)(const char* uid);
typedef void (*NewAdminEventCallback)(const char* uid);
typedef void (*RoomDestroyedEventCallback)(void);
typedef void (*MeetingStartEventCallback)(void);
typedef void (*MeetingEndEventCallback)(void);
typedef void (*MeetingPauseEventCallback)(void);
typedef void (*MeetingContinueEventCallback)(void);
typedef void (*ChangeRoomSettingsCallback)(void);
typedef void (*ChangeSettingsEventCallback)(const char* room_theme);

/* Lifecycle. Start brings up a session and returns at once; its argument
 * is not read. A second Start while a session runs is refused. Close ends
 * the session; it is harmless when none runs.
 *
 * What Close guarantees once it returns:
 *  - no callback (the 22 above and the link-state callback) starts any
 *    more until the next Start;
 *  - no callback is running on any other thread: Close waits for those
 *    under way (so do not call Close while holding a lock that a callback
 *    of yours takes);
 *  - called from a thread that is not running a callback, the session's
 *    threads have ended as well (waited for up to 10 s, with an error log
 *    if they have not): no library thread is left inside host code, the
 *    log callback included, and the process may exit at once.
 * Called from inside a callback, Close cannot wait for that callback: the
 * other threads are waited for, the calling one returns into the library
 * and leaves without calling the host again. Process exit during or after
 * Close does not abort: at exit the library ends a running session the
 * same way. */
PARLEY_EXPORT void Start(void* reserved);
PARLEY_EXPORT void Close(void);

/* Callback registration. */
PARLEY_EXPORT void SetConnCallback(ConnCallback cb);
PARLEY_EXPORT void SetCreateRoomCallback(CreateRoomCallback cb);
PARLEY_EXPORT void SetEnterRoomCallback(EnterRoomCallback cb);
PARLEY_EXPORT void SetLeaveRoomCallback(LeaveRoomCallback cb);
PARLEY_EXPORT void SetKickOneCallback(KickOneCallback cb);
PARLEY_EXPORT void SetMutedByAdminEventCallback(MutedByAdminEventCallback cb);
PARLEY_EXPORT void SetUnMutedByAdminEventCallback(
    UnMutedByAdminEventCallback cb);
PARLEY_EXPORT void SetMuteAllEventCallback(MuteAllEventCallback cb);
PARLEY_EXPORT void SetUnMuteAllEventCallback(UnMuteAllEventCallback cb);
PARLEY_EXPORT void SetMutedByUserEventCallback(MutedByUserEventCallback cb);
PARLEY_EXPORT void SetUnMutedByUserEventCallback(UnMutedByUserEventCallback cb);
PARLEY_EXPORT void SetKickEventCallback(KickEventCallback cb);
PARLEY_EXPORT void SetEnterEventCallback(EnterEventCallback cb);
PARLEY_EXPORT void SetLeaveEventCallback(LeaveEventCallback cb);
PARLEY_EXPORT void SetNewAdminEventCallback(NewAdminEventCallback cb);
PARLEY_EXPORT void SetRoomDestroyedEventCallback(RoomDestroyedEventCallback cb);
PARLEY_EXPORT void SetMeetingStartEventCallback(MeetingStartEventCallback cb);
PARLEY_EXPORT void SetMeetingEndEventCallback(MeetingEndEventCallback cb);
PARLEY_EXPORT void SetMeetingPauseEventCallback(MeetingPauseEventCallback cb);
PARLEY_EXPORT void SetMeetingContinueEventCallback(
    MeetingContinueEventCallback cb);
PARLEY_EXPORT void SetChangeRoomSettingsCallback(ChangeRoomSettingsCallback cb);
PARLEY_EXPORT void SetChangeSettingsEventCallback(
    ChangeSettingsEventCallback cb);

/* Entering and leaving a room. */
PARLEY_EXPORT void CreateRoom(const char* uid, int muted,
                              const RoomSettings* settings);
PARLEY_EXPORT void EnterRoom(const char* uid, const char* room_id,
                             const char* room_key, bool muted);
PARLEY_EXPORT void LeaveRoom(void);
PARLEY_EXPORT void DestroyRoom(void);

/* Administering a room (the room service accepts these only from the
 * room's administrator). */
PARLEY_EXPORT void KickOne(const char* uid);
PARLEY_EXPORT void MuteOne(const char* uid);
PARLEY_EXPORT void UnMuteOne(const char* uid);
PARLEY_EXPORT void MuteAll(void);
PARLEY_EXPORT void UnMuteAll(void);
PARLEY_EXPORT void ChangeAdmin(const char* uid);
PARLEY_EXPORT void ChangeRoomSettings(const RoomSettings* settings);

/* Meetings. */
PARLEY_EXPORT void StartMeeting(void);
PARLEY_EXPORT void PauseMeeting(void);
PARLEY_EXPORT void ContinueMeeting(void);
PARLEY_EXPORT void EndMeeting(void);

/* Own microphone.
 *
 * The audio model. The library always sends audio once the media is up;
 * what the others hear is the microphone, or silence while the local
 * track is switched off. The room service's events switch it, and Speak
 * and Silence switch it at any time:
 *
 *   moment                      microphone         the room is told
 *   before a meeting            off once media up  nothing
 *   meeting starts (unmuted)    on                 speaks: once
 *   meeting starts (muted)      stays off          silent: once
 *   enter while a meeting runs  on, or off when    speaks / silent, once,
 *                               entered muted      when the media is up
 *   Speak / Silence             on / off           speaks / silent
 *   MuteOne of this user        off                (muted by the admin)
 *   MuteAll (not the admin)     off                (everyone muted)
 *   UnMuteOne / UnMuteAll       unchanged          (unmuted): Speak to talk
 *   PauseMeeting / Continue...  unchanged          (paused / continued)
 *   EndMeeting                  unchanged          (ended); the room is
 *                                                  destroyed after 30 s
 *
 * "Speaks" and "silent" reach every member, this user included, as one
 * UnMutedByUserEventCallback / MutedByUserEventCallback with this user's
 * uid per announcement: one at the meeting's start (or, entering a
 * running meeting, when the media comes up), one per Speak or Silence.
 * The administrator's MuteOne/UnMuteOne reach every member as
 * MutedByAdmin/UnMutedByAdminEventCallback with the target's uid; MuteAll,
 * UnMuteAll and the meeting events reach every member once. A member the
 * administrator muted (MuteOne, or MuteAll) cannot unmute itself: its
 * Speak leaves the microphone off and the room service refuses it
 * (RequestRefusedCallback, PARLEY_REFUSED_MUTED_BY_ADMIN) until the
 * administrator unmutes it (UnMuteOne or UnMuteAll); the administrator's
 * library also mutes it on the audio bridge. A refused request reaches
 * only its sender, through RequestRefusedCallback.
 *
 * Close ends the session as the Lifecycle block above says: no request
 * goes out and no callback runs after it returns. The room service sees
 * the connection close and keeps the member for its grace period
 * (parley-roomd: 60 s) before the others get LeaveEventCallback; call
 * LeaveRoom first to leave at once. */
PARLEY_EXPORT void Speak(void);
PARLEY_EXPORT void Silence(void);

/* Extensions: settings and logging.
 *
 * SetOption(name, value) overrides a built-in setting; values are texts and
 * take effect at the next Start. Names: room_service_host,
 * room_service_port, gateway_host, gateway_port, room_secret, audio_source,
 * audio_sink, ice_addresses, log_level (info, warning, error, none),
 * heartbeat_ms, meeting_end_delay_ms, keepalive_first_ms,
 * keepalive_period_ms, gateway_timeout_ms (5000: how long a gateway request
 * waits for its answer), ice_restart_after_ms (2000: how long the peer
 * connection may receive nothing, or stay disconnected or failed, before
 * it is replaced); bridge_leave_grace_ms, audio_active_packets,
 * audio_level_average, bridge_prebuffer_packets, bridge_prebuffer_adapt
 * (on or off, default on: with bridge_prebuffer_packets 0 the bridge's
 * buffer of this participant's audio follows the jitter the bridge
 * reports, 2 to 10 packets), bridge_join_offer (on or off, default off:
 * on, the offer goes with the bridge's "join" and its answer comes with
 * "joined", one round trip to the gateway less before the call is up),
 * local_level_interval_ms,
 * capture_device,
 * playback_device, and echo_cancellation, noise_suppression, gain_control
 * (on or off); room_service_tls and gateway_tls (1 or 0, default 0: TLS
 * on the room link, wss:// to the gateway) and room_service_ca and
 * gateway_ca (a PEM CA file the certificate is verified against; empty,
 * the default: the system's store). An unknown name or an invalid
 * value is refused with a warning log and changes nothing.
 *
 * SetLogCallback(cb) sends every log line to cb (severity 0 info, 1 warning,
 * 2 error; message is the text alone); NULL restores the default sink,
 * standard error. While a session runs this includes GStreamer's and
 * GLib's messages (GStreamer's errors at log_level warning or error, its
 * warnings too at info); with a callback set the library writes nothing
 * to standard output or standard error. */
typedef void (*LogCallback)(int severity, const char* file, int line,
                            const char* message);
PARLEY_EXPORT void SetOption(const char* name, const char* value);
PARLEY_EXPORT void SetLogCallback(LogCallback cb);

/* Extensions: the room as the host sees it.
 *
 * EnterRoomResult.participants holds the room service's list as compact
 * JSON followed by one line feed. When the list does not fit the field, it
 * keeps its first whole elements only (still valid JSON with the line
 * feed); nums_of_participants still counts every member.
 * ParticipantsCallback receives the whole list in the same form (any
 * length) on the gateway thread, right before EnterRoomCallback reports a
 * successful entry.
 *
 * A participant only on the audio bridge (a browser in the same bridge
 * room) is announced like a member: EnterEventCallback when it joins, and
 * LeaveEventCallback when it leaves or is kicked, on a timer thread,
 * bridge_leave_grace_ms after the bridge reported it (a member's leaving
 * is announced by the room service instead, once).
 *
 * TalkingEventCallback(uid, talking): the audio bridge found a participant
 * (the local user included) talking (1) or no longer talking (0), deciding
 * over the windows set by the options audio_active_packets and
 * audio_level_average; participants already talking when the local user
 * joins are reported right after EnterRoomCallback. Gateway thread.
 *
 * LocalLevelCallback(level_dbov): the level of the audio the library
 * sends, in dBov (0 the loudest, -127 silence; silence while the
 * microphone is switched off), every local_level_interval_ms while a call
 * runs. Runs on a GStreamer streaming thread of the call.
 *
 * GetStats(interval_ms): StatsCallback receives one compact JSON text of
 * the call's figures (see the README), once for interval_ms 0, every
 * interval_ms for a positive value until GetStats(-1) or the end of the
 * call. Runs on the service thread. Nothing is reported while no call
 * runs. */
typedef void (*ParticipantsCallback)(const char* participants);
typedef void (*TalkingEventCallback)(const char* uid, int talking);
typedef void (*LocalLevelCallback)(int level_dbov);
typedef void (*StatsCallback)(const char* stats);
PARLEY_EXPORT void SetParticipantsCallback(ParticipantsCallback cb);
PARLEY_EXPORT void SetTalkingEventCallback(TalkingEventCallback cb);
PARLEY_EXPORT void SetLocalLevelCallback(LocalLevelCallback cb);
PARLEY_EXPORT void SetStatsCallback(StatsCallback cb);
PARLEY_EXPORT void GetStats(int interval_ms);

/* Extensions: audio devices.
 *
 * A device id is "<element>:<device>" as GStreamer's device monitor gives
 * it (e.g. "pulsesrc:alsa_input.usb-mic.analog-mono"); the empty id, or
 * "default", is the system's default device, followed when the system's
 * default changes.
 *
 * ListAudioDevices() hands DeviceListCallback a compact JSON array of
 * {"id","kind","name"} objects, kind "capture" or "playback", on a thread
 * of its own. DeviceChangeCallback(device, added) reports one device (a
 * JSON object of the same form) added (1) or removed (0), on the device
 * monitor's thread, from the moment it is set (like every callback, not
 * between Close and the next Start). The monitor, once started by either,
 * runs until the process ends.
 *
 * SetCaptureDevice(id) chooses the microphone and SetPlaybackDevice(id)
 * the output device: at once during a call (without renegotiation; the
 * room's audio pauses while a new output device starts), and from the next
 * Start. Both may be called on any thread and return at once; the switch
 * runs on the library's service thread, and a device that cannot be opened
 * leaves the old one in use, with an error logged. At the next Start they
 * are overridden by the audio_source and audio_sink options when those are
 * set; an id that does not name a device of the right kind is refused with
 * a warning. */
typedef void (*DeviceListCallback)(const char* devices);
typedef void (*DeviceChangeCallback)(const char* device, int added);
PARLEY_EXPORT void SetDeviceListCallback(DeviceListCallback cb);
PARLEY_EXPORT void SetDeviceChangeCallback(DeviceChangeCallback cb);
PARLEY_EXPORT void ListAudioDevices(void);
PARLEY_EXPORT void SetCaptureDevice(const char* id);
PARLEY_EXPORT void SetPlaybackDevice(const char* id);

/* Extension: link state.
 *
 * SetLinkStateCallback(cb) reports each change of a link: `link` is one of
 * PARLEY_LINK_*, `state` one of PARLEY_LINK_STATE_*, `reason` a short text
 * saying why (never NULL, may be empty; it lives only during the call).
 * NULL switches it off; like the others it survives Close and Start.
 * It runs on the thread that noticed the change: the room link's on the
 * thread that connected or found the link broken (the service thread at
 * Start, a room-link receive thread, or a host thread whose request found
 * the link down and reconnected); the gateway link's on the gateway I/O
 * thread (open, close, failure, the session claimed or made anew), the
 * gateway requests' expiry thread (a keepalive left unanswered) or the
 * service thread (connecting).
 * A gateway link that had a session is not given up: it reports
 * reconnecting, is reconnected with back-off (0.1 s doubling to 5 s) and
 * reports up once the Janus session is claimed, or made anew when the
 * gateway no longer has it ("new gateway session"); it reports down only
 * when it fails before a session exists.
 * The media link (the peer connection of the visit) reports connecting
 * and up as webrtcbin's connection state goes, reconnecting when the
 * connection is replaced (no packet of the room's audio, or disconnected
 * or failed, for ice_restart_after_ms; or a new gateway session), then up
 * again, and down when the visit ends; on the service thread, the
 * reconnecting of a new gateway session on the gateway I/O thread.
 *
 * When the room link comes back during a visit, the library resumes the
 * visit: the events the room sent meanwhile reach the host once, in order.
 * When the room service no longer has the room or the member (it was
 * restarted, or the grace period is over), the room link is reported
 * PARLEY_LINK_STATE_DOWN with the reason ("the room service lost the
 * room", ...), the audio bridge is left, the media closed, and the visit
 * ends with LeaveRoomCallback on the room-link receive thread: the
 * callback that already means "the visit is over" whether or not the host
 * asked to leave (RoomDestroyedEventCallback would claim that the room is
 * gone for everyone, which a member's expired grace period is not). As
 * after a kick, Close, then Start again, to enter anew. */
enum {
  PARLEY_LINK_ROOM_SERVICE = 0, /* the TCP link to the room service */
  PARLEY_LINK_GATEWAY = 1,      /* the WebSocket link to the Janus gateway */
  PARLEY_LINK_MEDIA = 2         /* the WebRTC peer connection of a visit */
};
enum {
  PARLEY_LINK_STATE_CONNECTING = 0,   /* a first connection is being made */
  PARLEY_LINK_STATE_UP = 1,           /* connected */
  PARLEY_LINK_STATE_RECONNECTING = 2, /* lost; the library is reconnecting */
  PARLEY_LINK_STATE_DOWN = 3          /* lost or closed; no reconnection */
};
typedef void (*LinkStateCallback)(int link, int state, const char* reason);
PARLEY_EXPORT void SetLinkStateCallback(LinkStateCallback cb);

/* Extension: refused requests.
 *
 * SetRequestRefusedCallback(cb): cb(request, reason) runs on the room-link
 * receive thread when the room service refuses a request of this host
 * (its answer 2230). `request` is the room-service request code (2100
 * create, 2101 enter, 2102 leave, 2103 destroy, 2106 kick, 2107 mute one,
 * 2108 unmute one, 2109 silence, 2110 speak, 2111 mute all, 2112 unmute
 * all, 2113-2116 start, pause, continue, end meeting, 2117 change
 * administrator, 2118 settings, 2120 the resume of a visit after the room
 * link came back), `reason` one of PARLEY_REFUSED_* below;
 * a reason this library does not know is PARLEY_REFUSED_OTHER. An entry
 * or creation refused so also gets EnterRoomCallback with
 * PARLEY_INVALID_REQUEST, which runs first. A refused Speak leaves the
 * microphone off. Refusals the library makes itself before sending are
 * not reported here, and a room service that does not send 2230 never
 * calls it. */
enum {
  PARLEY_REFUSED_OTHER = 0,            /* a reason this library does not know */
  PARLEY_REFUSED_NOT_ADMIN = 1,        /* only the administrator may do that */
  PARLEY_REFUSED_NOT_MEMBER = 2,       /* not a member of the named room */
  PARLEY_REFUSED_NO_SUCH_ROOM = 3,     /* the room does not exist (any more) */
  PARLEY_REFUSED_NOT_OWN_UID = 4,      /* named another member's uid */
  PARLEY_REFUSED_NO_SUCH_MEMBER = 5,   /* the uid named is not a member */
  PARLEY_REFUSED_WRONG_STATE = 6,      /* not in the meeting's present state */
  PARLEY_REFUSED_MUTED_BY_ADMIN = 7,   /* Speak while muted by the admin */
  PARLEY_REFUSED_INVALID_TEXT = 8,     /* a text outside the limits of
                                          PARLEY_INVALID_REQUEST */
  PARLEY_REFUSED_TOO_LARGE = 9,        /* the answer would not fit a frame */
  PARLEY_REFUSED_MALFORMED = 10,       /* the request lacked a member */
  PARLEY_REFUSED_UNKNOWN_REQUEST = 11, /* the service does not know it */
  PARLEY_REFUSED_ALREADY_MEMBER = 12,  /* the connection is in a room already */
  PARLEY_REFUSED_RATE_LIMITED = 13,    /* too many failed entries, creations */
  PARLEY_REFUSED_BAD_TOKEN = 14,       /* a resume (2120) with a token that
                                          is not the member's */
  PARLEY_REFUSED_BRIDGE_FAILED = 15    /* a creation the audio bridge did not
                                          take (a room service administering
                                          the bridge) */
};
typedef void (*RequestRefusedCallback)(int request, int reason);
PARLEY_EXPORT void SetRequestRefusedCallback(RequestRefusedCallback cb);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PARLEY_API_PARLEY_H_ */
