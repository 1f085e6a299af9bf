/*
 * kvr: on-device speech recognition.
 *
 * This header is the library's whole public interface. Anything not declared
 * here is private to the library and may change without notice.
 *
 * Conventions of every call:
 * - The caller's session (kvrSession_t) comes first; a call that fails returns
 *   0 (or NULL, or -1 where stated) and writes "<call> failed: <reason>" into
 *   the session's last-error text, which kvrGetLastError returns.
 * - Objects are opaque handles that the caller creates and destroys with the
 *   object's own destroy call. Buffers the library hands over for the caller to
 *   keep are freed with kvrFree.
 * - The library runs in the caller's thread and keeps no mutable global state;
 *   a session and the objects made with it belong to one thread at a time.
 * - Audio is signed 16-bit PCM, mono. Durations are in milliseconds.
 */
#ifndef KVR_H
#define KVR_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KVR_API
#elif defined(KVR_BUILDING_LIBRARY)
#define KVR_API __attribute__((visibility("default")))
#else
#define KVR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Bounded copies
 *
 * Each copy refuses what would not fit or would overlap, logs one
 * "ERROR: (<code>) <reason>" line, clears the destination (all dmax bytes for
 * memcpy_s, the first byte for the string copies; not when the destination or
 * its capacity itself is refused) and returns the code; 0 on success.
 * Capacities and lengths above 2^63 - 1 are refused.
 * ------------------------------------------------------------------------- */

#define KVR_ESNULLP 7000 /* a NULL destination or source */
#define KVR_ESZEROL 7001 /* a zero capacity or source length */
#define KVR_ESLEMAX 7003 /* a capacity or length above the maximum; memcpy_s source longer than dest */
#define KVR_ESOVRLP 7004 /* source and destination overlap */
#define KVR_ESNOSPC 7006 /* not enough room in the destination */
#define KVR_ESUNTERM 7007 /* strcat_s destination holds no terminated string */

/* Copies smax bytes from src into dest, which has room for dmax bytes. */
KVR_API int memcpy_s(void *dest, uint64_t dmax, const void *src, uint64_t smax);
/* Copies the string src and its terminator; a string of up to dmax - 1 characters fits. */
KVR_API int strcpy_s(char *dest, uint64_t dmax, const char *src);
/* Copies at most slen characters of src and always terminates. */
KVR_API int strncpy_s(char *dest, uint64_t dmax, const char *src, uint64_t slen);
/* Appends src to the string already in dest. */
KVR_API int strcat_s(char *dest, uint64_t dmax, const char *src);

/* ---------------------------------------------------------------------------
 * Sessions and errors
 * ------------------------------------------------------------------------- */

/* The error context passed first to every call. */
typedef struct kvrSession kvrSession_t;

/* A new session with an empty error text, or NULL (kvrGetLastError(NULL) then
 * says why). Destroy it with kvrSessionDestroy. */
KVR_API kvrSession_t *kvrSessionCreate(void);

/* Destroys a session; NULL is a no-op. Objects made with the session are not
 * destroyed by it. */
KVR_API void kvrSessionDestroy(kvrSession_t *session);

/* The session's last error text (at most 255 characters), read-only and owned
 * by the session: valid until the session is destroyed; its content changes
 * with the next failing call or kvrResetLastError. With NULL, the text
 * "kvrSessionCreate failed: Could not initialize.". Successful calls leave the
 * text as it was, so read it only after a failure. */
KVR_API const char *kvrGetLastError(kvrSession_t *session);

/* Empties the session's error text; NULL is a no-op. */
KVR_API void kvrResetLastError(kvrSession_t *session);

/* Callback of kvrSessionCreateWithAudio. */
typedef void (*kvrAudioCallback_t)(int status, void *data, void *user);

/* Audio-device sessions need an audio-device build. In this build it sets
 * *audioAvailable to 0 (when given), calls callback(0, NULL, user) once (when
 * given) and returns NULL. */
KVR_API kvrSession_t *kvrSessionCreateWithAudio(uint8_t *audioAvailable, kvrAudioCallback_t callback,
                                                void *user);

/* ---------------------------------------------------------------------------
 * Container files
 *
 * Model, search, pronunciation, speaker, user-cache and tune files are
 * container files: typed records back to back. kvrObjRead reads one into a
 * list of records in file order; kvrObjWrite writes a list back.
 * ------------------------------------------------------------------------- */

/* A list of typed records, as read from a container file. */
typedef struct ObjListNode kvrObjList_t;

/* Reads up to count elements of elemSize bytes from stream into buffer and
 * returns how many whole elements were read. When it returns fewer and status
 * is not NULL, it sets *status to 1 at the end of input and 2 on an error;
 * otherwise *status is 0. */
typedef size_t (*kvrObjReadFunc_t)(void *buffer, size_t elemSize, size_t count, void *stream, int *status);

/* The records of the container file at path (not NULL), or NULL: for an
 * empty file (the error text unchanged) and on failure (the reason in the
 * session). The list belongs to the caller: release it with
 * kvrObjListDestroy. */
KVR_API kvrObjList_t *kvrObjRead(kvrSession_t *session, const char *path);

/* Writes the list (NULL: an empty file) to path (not NULL), created or
 * truncated. Returns 0, or -1 with the reason in the session. */
KVR_API int kvrObjWrite(kvrSession_t *session, kvrObjList_t *list, const char *path);

/* Releases a list read by kvrObjRead with every record in it; NULL is a no-op. */
KVR_API void kvrObjListDestroy(kvrSession_t *session, kvrObjList_t *list);

/* ---------------------------------------------------------------------------
 * Recognisers
 *
 * A recogniser listens to one audio stream. It is made from an acoustic-model
 * file (a container file holding the network, its names object, the front-end
 * constants and settings), owns everything it was made from, and borrows the
 * search bound to it: destroying it never touches that search.
 * ------------------------------------------------------------------------- */

/* A recogniser ("recog object"). */
typedef struct RecogObject kvrRecog_t;

/* Compiled-in model tables for kvrRecogCreateFromStatic. */
typedef struct RecogStaticTable kvrRecogStaticTable_t;

/* A recogniser from the acoustic-model file at path (opened for binary
 * reading, closed before the call returns).
 *   bufferSamples  the most samples one kvrRecogPipe call will carry; the
 *                  frame buffers are sized for it (with the detector's
 *                  lead-in), and a size needing more than 32767 frames is
 *                  refused
 *   leadInMs       lead-in of the speech detector in ms, 65535 for 300 ms
 *   useDetector    non-zero: the recogniser gets a speech endpoint detector
 * Returns the recogniser, or NULL with the reason in the session (also for a
 * NULL session, then with nothing written). Destroy it with kvrRecogDestroy. */
KVR_API kvrRecog_t *kvrRecogCreateFromFile(kvrSession_t *session, const char *path, uint64_t bufferSamples,
                                           uint16_t leadInMs, uint8_t useDetector);

/* The same from any reader of the container format (see kvrObjReadFunc_t),
 * called until the end of input; a read failure leaves the reader's text in
 * the session. The stream stays the caller's. */
KVR_API kvrRecog_t *kvrRecogCreateFromFunc(kvrSession_t *session, kvrObjReadFunc_t read, void *stream,
                                           uint64_t bufferSamples, uint16_t leadInMs, uint8_t useDetector);

/* A recogniser over entry index of a compiled-in table. The table and every
 * model part it points to are borrowed: they must outlive the recogniser,
 * which never frees them. Other arguments as for kvrRecogCreateFromFile,
 * except that leadInMs is kept without a detector too. */
KVR_API kvrRecog_t *kvrRecogCreateFromStatic(kvrSession_t *session, const kvrRecogStaticTable_t *table,
                                             uint16_t index, uint64_t bufferSamples, uint16_t leadInMs,
                                             uint8_t useDetector);

/* An empty recogniser that knows only its sample rate (Hz, 1 to 65535, the
 * rates a front end can have) and has its enrollment-check thresholds at their
 * defaults: no front end, network or detector. NULL for a NULL session, or
 * with the reason for another rate. Destroy it with kvrRecogDestroy. */
KVR_API kvrRecog_t *kvrRecogCreateStub(kvrSession_t *session, uint64_t sampleRate);

/* Frees the recogniser and everything it owns, sub-recognisers included; the
 * search bound to it is left unbound and usable (by another recogniser of the
 * same model), its decoders and compiled searches untouched. NULL is a no-op. */
KVR_API void kvrRecogDestroy(kvrRecog_t *recog);

/* ---------------------------------------------------------------------------
 * Library
 * ------------------------------------------------------------------------- */

/* The library's version text, "3.15.1"; constant, never freed. */
KVR_API const char *kvrVersion(void);

/* A block of the library's heap (never NULL: exhausted memory ends the
 * process). Free it with kvrFree. */
KVR_API void *kvrMalloc(uint64_t size);

/* Frees a block that the library handed out (or kvrMalloc made); NULL is a
 * no-op. A pointer the heap did not hand out ends the process ("Unknown heap
 * pointer"). The heap keeps no list of its blocks, only a header in front of
 * each, so a second free of a block is caught only while the system allocator
 * has not reused the block: it ends the process with "Attempt to free already
 * free()ed pointer", or with "Unknown heap pointer" where the allocator's own
 * bookkeeping has overwritten the header. A block already given back to the
 * system (large blocks) or handed out again is not caught: its second free
 * may crash, or free the live block that now lies there. Free each block once. */
KVR_API void kvrFree(void *block);

/* ---------------------------------------------------------------------------
 * Searches, binding and reset
 *
 * A search is what a recogniser listens for: a phrase-spotting search or a
 * general (word list or grammar) search, loaded from a search file or built
 * on the device, always for one recogniser whose acoustic model it must
 * match. It is made for that model, not for that recogniser: it stays usable
 * after the recogniser is destroyed, by any recogniser of the same model (the
 * same names signature); binding or configuring it with a recogniser of
 * another model is refused ("search made for another acoustic model").
 *
 * kvrRecogInit binds a search to a recogniser, which borrows the search's
 * decoder. The utterance lives in that decoder, so a search serves one
 * recogniser at a time: binding it to a second one is refused until the first
 * is bound to another search (or none) or destroyed. Either side may be
 * destroyed first: destroying the recogniser leaves the search unbound, never
 * freed; destroying the search unbinds the recogniser, which stays safe to
 * reset and query and refuses to decode ("no search object") until it is
 * bound again. A run-time-adaptation search also lends its compiled searches
 * to the recogniser it is bound to, as its adaptation searches, from the
 * binding on; destroying the search takes them back, so either side may
 * still be destroyed first.
 * ------------------------------------------------------------------------- */

/* A search ("search object"). */
typedef struct SearchObject kvrSearch_t;

/* Compiled-in searches for kvrSearchCreateFromStatic. */
typedef struct SearchStaticTable kvrSearchStaticTable_t;

/* A search for recog from the search file at path (opened for binary reading,
 * closed before the call returns).
 *   nbest  results a general search returns, 0..5 (0 means 1)
 * The file must have been made for recog's acoustic model: its frame period,
 * its number of compiled searches (one per adaptation phrase of recog, else
 * one) and its model signature must agree; a file without records is
 * refused ("empty search file"). Reading the file sets recog's
 * phrase-spotting delay when the file carries one. Returns the search, or
 * NULL with the reason in the session (NULL also for a NULL session, with
 * nothing written). Destroy it with kvrSearchDestroy. */
KVR_API kvrSearch_t *kvrSearchCreateFromFile(kvrSession_t *session, kvrRecog_t *recog, const char *path,
                                             uint16_t nbest);

/* The same from any reader of the container format: read(buffer, 1, n,
 * stream, status) is called until the end of input. The stream stays the
 * caller's. */
KVR_API kvrSearch_t *kvrSearchCreateFromFunc(kvrSession_t *session, kvrRecog_t *recog, kvrObjReadFunc_t read,
                                             void *stream, uint16_t nbest);

/* A search over entry index of a compiled-in table, which is borrowed: the
 * table's searches must outlive the search, which never frees them. */
KVR_API kvrSearch_t *kvrSearchCreateFromStatic(kvrSession_t *session, kvrRecog_t *recog,
                                               const kvrSearchStaticTable_t *table, uint16_t index,
                                               uint16_t nbest);

/* Writes the search's compiled search (one record) to path (not NULL),
 * created or truncated. Returns 1, or 0 with the reason in the session; a
 * NULL search returns 0 with nothing written. */
KVR_API int kvrSearchSaveToFile(kvrSession_t *session, const kvrSearch_t *search, const char *path);

/* The tags of a run-time-adaptation search: *tags (when tags is not NULL)
 * receives the search's own array (count + 1 entries, the last NULL; any
 * entry may be NULL; the array may be NULL), owned by the search and valid
 * until it is destroyed; *count (when not NULL) the number of tagged
 * sub-searches. Returns 1, or 0 for a NULL search. */
KVR_API int kvrSearchTags(kvrSession_t *session, const kvrSearch_t *search, char ***tags, uint16_t *count);

/* The words of the search: *phrases (when phrases is not NULL) receives one
 * block holding count + 1 text pointers (the last NULL) followed by the
 * texts; free it with kvrFree. *count (when not NULL) the number of words.
 * Returns 1, or 0 with the reason in the session (0 with nothing written for
 * a NULL session). */
KVR_API int kvrSearchPhrases(kvrSession_t *session, const kvrSearch_t *search, char ***phrases, uint16_t *count);

/* A copy of a run-time-adaptation search (one with tagged sub-searches) into
 * *dest: its sub-searches and tags, without a decoder. Returns 1, or 0 with
 * the reason in the session and *dest unchanged. */
KVR_API int kvrSearchClone(kvrSession_t *session, kvrSearch_t **dest, const kvrSearch_t *src);

/* A new search into *output holding the tagged sub-searches of source1, then
 * those of source2 (either may be NULL, not both). A phrase-spotting search
 * without sub-searches becomes one sub-search, which then needs its tag
 * (tag1, tag2); a search of several sub-searches takes no tag. Every tag must
 * be present and unique. The sources are not changed. Returns 1, or 0 with
 * the reason in the session. The result has no decoder. */
KVR_API int kvrSearchAdd(kvrSession_t *session, kvrSearch_t **output, const kvrSearch_t *source1,
                         const char *tag1, const kvrSearch_t *source2, const char *tag2);

/* A new search into *output: source without the first sub-search tagged tag
 * (the last sub-search takes its place). The source is not changed. Returns
 * 1, or 0 with the reason in the session. The result has no decoder. */
KVR_API int kvrSearchRemove(kvrSession_t *session, kvrSearch_t **output, const kvrSearch_t *source,
                            const char *tag);

/* Frees the search, its decoders and (unless they are compiled-in tables)
 * its compiled searches. NULL is a no-op. A recogniser bound to it is left
 * without a search: it must be bound again before it decodes. */
KVR_API void kvrSearchDestroy(kvrSearch_t *search);

/* Binds search (or none, for speech detection alone) to recog and resets it.
 *   mode  0..4 (others are refused): how much the recogniser keeps per
 *         utterance; 1..3 keep the utterance's audio, 3 and 4 full
 *         alignments. A phrase-spotting search always runs in mode 3 or 4 (0
 *         becomes 4, 1 and 2 become 3).
 * The search must have been made for recog's acoustic model and must not be
 * bound to another recogniser ("search is bound to another recognizer"):
 * binding it again to the same one is fine. Each call first unbinds. Returns
 * 1, or 0 with the reason in the session and recog left without a search (0
 * with nothing written for a NULL session). */
KVR_API int kvrRecogInit(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search, uint8_t mode);

/* Prepares recog for the next utterance, keeping the binding. Returns 1, or
 * 0 with the reason in the session for a NULL recogniser. */
KVR_API int kvrRecogReset(kvrSession_t *session, kvrRecog_t *recog);

/* ---------------------------------------------------------------------------
 * Audio: sample-rate conversion, WAVE files and playback
 *
 * WAVE files are read as 16-bit mono (8- or 16-bit PCM in one or two
 * channels, G.711 u-law or G.721 ADPCM; two channels are averaged) and
 * written as 16-bit PCM mono. This build has no audio device: the playback
 * calls only report that.
 * ------------------------------------------------------------------------- */

/* An audio-capture object of an audio-device build; this build makes none. */
typedef struct kvrAudio kvrAudio_t;

/* Reads the whole WAVE file at path (opened for binary reading).
 *   samples  out: a new array of *count 16-bit mono samples; free with kvrFree
 *   count    out: number of samples
 *   rate     out: the file's sample rate in Hz
 * Returns 1, or 0 with the reason in the session: "Could not open file", or
 * "riffReadWave" for a file that is not a readable WAVE file. On failure
 * *samples is NULL and *count 0. NULL session or output pointers: 0 with
 * nothing written. */
KVR_API int kvrWaveFromFile(kvrSession_t *session, const char *path, int16_t **samples, uint64_t *count,
                            uint32_t *rate);

/* Writes count samples (NULL only when count is 0) at rate Hz (1 to
 * 2^31 - 1, what the file's byte-rate field holds) to path as a 16-bit PCM
 * mono WAVE file, created or truncated. Returns 1, or 0 with the writer's
 * reason in the session (cut to the session's 255 characters). NULL
 * session: 0. */
KVR_API int kvrWaveSaveToFile(kvrSession_t *session, const char *path, const int16_t *samples, uint64_t count,
                              uint32_t rate);

/* Plays samples on the audio device. This build has none: returns 0 with
 * "kvrWavePlay failed: no audio support." (nothing written for a NULL session). */
KVR_API int kvrWavePlay(kvrSession_t *session, const int16_t *samples, uint64_t count, uint32_t rate);

/* Stops playback; this build plays nothing. Returns 0. */
KVR_API int kvrWavePlayStop(void);

/* Converts the next count samples of a stream at inputRate Hz to the
 * recogniser's sample rate, through a polyphase filter (gain 0.8) cached in
 * the recogniser. The filter's length holds samples back: a call with count 0
 * flushes the stream (samples must still not be NULL), after which a new
 * stream starts; a stream of N samples gives floor(N x rate / inputRate)
 * samples in all, however it is split into calls. A new input rate starts a
 * new converter. Rate pairs whose ratio exceeds about 9.48 are refused.
 *   out, outCount  out: a new array of *outCount samples (free with kvrFree),
 *                  or NULL and 0 when none is ready yet
 * Returns 1, or 0: for samples NULL with "invalid input buffer"; without a
 * message for a NULL session, recogniser or output pointer, an input rate of
 * 0 or a refused rate pair. Every failure frees the cached converter. */
KVR_API int kvrRecogSampleConvert(kvrSession_t *session, kvrRecog_t *recog, uint32_t inputRate,
                                  const int16_t *samples, uint64_t count, int16_t **out, uint64_t *outCount);

/* Sets how many samples at the start of a capture the audio object discards
 * (NULL: nothing stored) and returns n. */
KVR_API uint32_t kvrAudioDiscardInitialSamples(kvrAudio_t *audio, uint32_t n);

/* ---------------------------------------------------------------------------
 * Copying and combining recognisers; sequential recognition
 *
 * Run-time-adaptation (RTA) recognisers carry one tagged adaptation phrase per
 * enrolled user or trigger. They can be cloned, merged and reduced; every new
 * recogniser these calls make belongs to the caller (kvrRecogDestroy), has no
 * speech detector and no bound search (bind one with kvrRecogInit). The
 * sources are never changed.
 * ------------------------------------------------------------------------- */

/* A pronunciation object (its calls are declared with the text normaliser). */
typedef struct pronuns pronuns_t;

/* A copy of an RTA recogniser in *dest (set only on success). Returns 1, or 0
 * with the reason: NULL dest or src, a source without adaptation phrases. */
KVR_API int kvrRecogClone(kvrSession_t *session, kvrRecog_t **dest, const kvrRecog_t *src);

/* A new recogniser holding source1's phrases, then source2's, in *output. A
 * plain (non-RTA) source counts as one phrase; an untagged source of one
 * phrase needs a tag (tag1, tag2; copied), a source of several must not get
 * one; either source may be NULL, not both. Every phrase of the result must
 * be tagged, the tags all different. Returns 1, or 0 with the reason. */
KVR_API int kvrRecogAdd(kvrSession_t *session, kvrRecog_t **output, const kvrRecog_t *source1, const char *tag1,
                        const kvrRecog_t *source2, const char *tag2);

/* A copy of source without the first phrase tagged tag, in *output; the last
 * phrase takes its place. Removing the only phrase leaves a recogniser with no
 * phrases. Returns 1, or 0 with the reason. */
KVR_API int kvrRecogRemove(kvrSession_t *session, kvrRecog_t **output, const kvrRecog_t *source, const char *tag);

/* The recogniser's phrase tags (its own NULL-terminated array, not a copy: do
 * not free or keep it past the recogniser's next change; entries may be NULL)
 * and their count. Either output may be NULL. Returns 1, or 0 for NULL recog. */
KVR_API int kvrRecogTags(kvrSession_t *session, const kvrRecog_t *recog, char ***tags, uint32_t *count);

/* Keys of kvrRtaConfigSet/Get, for the first phrase tagged tag. */
#define KVR_RTA_SPOTTING 0   /* non-zero: the phrase takes part in the combined spotting decoder */
#define KVR_RTA_ADAPTATION 1 /* non-zero: the speaker engine adapts the phrase */
#define KVR_RTA_TARGET 2     /* recordings wanted before adaptation */
/* Any other key: the most recordings subject 0 of the phrase's speaker object
 * holds (Set keeps the value's low 16 bits). */

/* Sets key of the phrase tagged tag. Returns 1, or 0 with the reason (NULL
 * recog or tag, unknown tag, no speaker subject for the last key). */
KVR_API int kvrRtaConfigSet(kvrSession_t *session, kvrRecog_t *recog, const char *tag, uint32_t key,
                            uint32_t value);
/* Writes key of the phrase tagged tag into *value (NULL value: 1 at once). */
KVR_API int kvrRtaConfigGet(kvrSession_t *session, const kvrRecog_t *recog, const char *tag, uint32_t key,
                            uint32_t *value);

/* Joins n >= 2 different recognisers into one hybrid, recogs[0], whose
 * networks are scored side by side; it owns the others from then on, so
 * destroy only it. With wordLists, pronunLists and listCounts all given,
 * recogniser i borrows word list i, pronunciation list i and count i (they
 * must outlive it). *recogOut receives the hybrid. With pronuns (n entries,
 * different, none already holding others; entries after the first may be
 * NULL), pronuns[0] serves recogniser 0 and owns the others, which serve
 * recogniser i: destroy only pronuns[0], which *pronunOut receives. A NULL
 * pronuns[0] is refused after the recognisers are joined. Returns 1, or 0
 * with the reason. */
KVR_API int kvrRecogCreateHybrid(kvrSession_t *session, kvrRecog_t **recogs, pronuns_t **pronuns, uint16_t n,
                                 char ***wordLists, char ***pronunLists, const uint16_t *listCounts,
                                 kvrRecog_t **recogOut, pronuns_t **pronunOut);

/* Primes recog's running cepstral mean with the first 160 ms of samples (count
 * 0: only resets the front end and detector); the next stream starts from
 * frame 0. Returns 1, or 0 with the reason (less than one frame of audio). */
KVR_API int kvrRecogPrep(kvrSession_t *session, kvrRecog_t *recog, uint64_t count, const int16_t *samples);

/* Hands src's stream over to dst: dst continues src's front end and gets the
 * features (and, in dst's init modes 1 to 3, the audio) that src buffered
 * since its last spot's end (or start, PS_SEQ_FROM_SPOT_START), decoded with
 * dst's next kvrRecogPipe. src needs PS_SEQ_BUFFER and the same front-end
 * constants as dst; dst should be bound and reset first. src is not changed.
 * Returns 1, or 0 with the reason (then reset dst before using it). */
KVR_API int kvrRecogPrepSeq(kvrSession_t *session, kvrRecog_t *dst, const kvrRecog_t *src);

/* ---------------------------------------------------------------------------
 * Audio pipeline and results
 *
 * Feed a bound recogniser one buffer of samples at a time with kvrRecogPipe,
 * end the input with kvrRecogPipeFlush, read the result with kvrRecogResult
 * and start the next utterance with kvrRecogReset.
 *
 * Every text and audio pointer these calls hand out belongs to the
 * recogniser: do not free it; it stays valid until the next kvrRecogReset,
 * kvrRecogResult or pipe call on that recogniser (or its destruction).
 * ------------------------------------------------------------------------- */

/* State codes written by the pipe calls. */
#define KVR_PIPE_NO_SPEECH 0       /* no speech yet */
#define KVR_PIPE_TIMEOUT 1         /* time-out without speech */
#define KVR_PIPE_SPEECH 2          /* speech in progress (mode 2: nothing spotted in this buffer) */
#define KVR_PIPE_RESULT 3          /* result ready: a phrase was spotted or the utterance ended */
#define KVR_PIPE_TOO_MUCH_SPEECH 4 /* maximum speech length reached */
#define KVR_PIPE_NON_SPEECH 5      /* non-speech sound (the built-in detector never reports it) */
#define KVR_PIPE_NO_INPUT 6        /* no input given */

/* Runs count samples through recog.
 *   mode  0: compute and buffer features only (*state is left as passed);
 *         1: the speech detector alone; 2: the search alone on every frame
 *         (phrase spotting); 3: the detector, decoding the frames of the
 *         speech it finds; other modes are refused
 * Samples with a magnitude above 32000 count as clipped, also in a call that
 * is then refused. A buffer needing more frames than recog was created for is
 * refused. Once the detector has ended the utterance (states 1, 3, 4),
 * detector modes report that state without reading the samples until
 * kvrRecogReset. A general search decodes at most 65535 frames of an
 * utterance (10.9 minutes at 10 ms frames): from the call that reaches them
 * on, modes 2 and 3 report state 3 (the utterance ended) and decode nothing
 * more until kvrRecogReset. NULL samples or count 0 give state 6. Returns 1,
 * or 0 with the reason in the session and *state not written (0 with nothing
 * written for a NULL session). */
KVR_API int kvrRecogPipe(kvrSession_t *session, kvrRecog_t *recog, uint64_t count, const int16_t *samples,
                         uint8_t mode, uint16_t *state);

/* Ends the input: pipes a short padding of low noise after the last sample
 * (long enough for a pending spot decision), or, with paramA off, forces the
 * decision as kvrRecogPipeForce. Modes, state and result as for kvrRecogPipe. */
KVR_API int kvrRecogPipeFlush(kvrSession_t *session, kvrRecog_t *recog, uint8_t mode, uint16_t *state);

/* The forced end used by the flush when paramA is off: the front end's last
 * frames are decoded, the last one deciding at once. *state is 3 when a phrase
 * was reported, else 0. mode is not used. Returns 1, or 0 with the reason. */
KVR_API int kvrRecogPipeForce(kvrSession_t *session, kvrRecog_t *recog, uint8_t mode, uint16_t *state);

/* The result of the utterance. Every output but score and text may be NULL.
 *   Phrase spotting: the last spot, the same on every call: its text (NULL
 *   before any spot), its score, word timing lines and, in init modes above 1
 *   with a model-checked search, second-level timing lines; in init modes 1
 *   to 3 the kept audio up to the spot's end.
 *   General search: the first call finishes the utterance (at most its first
 *   65535 frames) and returns the best hypothesis, each further call the next
 *   one with a different text; after the last, text NULL and score 0.
 *   wordTimes needs init mode 2 or more, secondTimes 3 or more; recording
 *   (the kept audio) and speech (its part holding the detected speech) need
 *   an init mode above 0.
 * Timing lines are "<start ms> <end ms> <label> <score>\n". Returns 1, or 0
 * with the reason in the session. */
KVR_API int kvrRecogResult(kvrSession_t *session, kvrRecog_t *recog, float *score, char **text, char **wordTimes,
                           char **secondTimes, int16_t **recording, uint64_t *recordingLength, int16_t **speech,
                           uint64_t *speechLength);

/* Start and end of the detected speech in ms (both 0.0 when none was seen).
 * Returns 1, or 0 without a detector. */
KVR_API int kvrRecogGetSpeechRange(kvrSession_t *session, kvrRecog_t *recog, float *start, float *end);

/* The share of clipped samples since the last reset, in percent. Returns 1,
 * or 0 without a detector. */
KVR_API int kvrRecogGetClipping(kvrSession_t *session, kvrRecog_t *recog, float *percent);

/* The model's sample rate in Hz, or 0 on failure. */
KVR_API uint64_t kvrRecogGetSampleRate(kvrSession_t *session, kvrRecog_t *recog);

/* The SNR-adjusted speaker-verification score of the last spot, or -1000.0
 * when the bound search does not track it. */
KVR_API float kvrRecogSVscore(kvrSession_t *session, kvrRecog_t *recog);

/* Ends the utterance in the detector now: the next pipe call in a detector
 * mode reports state 3. Returns 1, or 0 without a detector. */
KVR_API int kvrRecogSdetForceDone(kvrSession_t *session, kvrRecog_t *recog);

/* Level controls of an audio-device build: 1 when recog has a detector, else
 * 0; they change nothing. */
KVR_API int kvrRecogResetLevel(kvrSession_t *session, kvrRecog_t *recog);
KVR_API int kvrRecogCalibrateLevel(kvrSession_t *session, kvrRecog_t *recog);

/* Audio-device calls: this build has no audio support; they return 0. */
KVR_API int kvrAudioGain(kvrSession_t *session, ...);
KVR_API int kvrRecogLive(kvrSession_t *session, ...);

/* ---------------------------------------------------------------------------
 * Configuration keys
 *
 * A recogniser, its search and its phrase spotting are tuned through integer
 * keys with float values. Each Set converts the value into the engine's own
 * units (whole frames, 1/32 log units, 16-bit fields: durations saturate to
 * 0..65535 ms, other conversions to their field's range) and each Get gives
 * the value back as stored, so a Get after a Set may differ from what was set
 * by that conversion. A value that is NaN or infinite is refused by every Set
 * and configure call, and changes nothing. Set and Get return 1, or 0 with
 * the reason in the session (0 with nothing written for a NULL session).
 *
 * Each object also has a configure call with one optional in/out pointer per
 * parameter and a mask of the parameters to set: a pointer whose bit is clear
 * only receives the current value. Search and phrase-spotting settings take
 * a recogniser of the acoustic model the search was made for.
 * ------------------------------------------------------------------------- */

/* Recogniser keys (kvrRecogConfigSet/Get). Durations are in ms. Keys 0 to 13
 * act on the speech detector and fail without one. */
typedef enum kvrRecogConfig {
  REC_NO_SPEECH_TIMEOUT = 0,  /* detector gives up after this long without speech */
  REC_TRAILING_SILENCE = 1,   /* silence that ends an utterance */
  REC_MAX_SPEECH = 2,         /* longest utterance */
  REC_MIN_SPEECH = 3,         /* shortest utterance that counts */
  REC_START_THRESHOLD = 4,    /* level threshold before speech; below 0 is ignored */
  REC_SPEECH_THRESHOLD = 5,   /* level threshold during speech; below -2.0 is ignored */
  REC_FAST_LENGTH = 6,        /* window of the fast level average; 0 is ignored */
  REC_BACKGROUND_LENGTH = 7,  /* window of the background average; 0 is ignored */
  REC_BACKOFF = 8,            /* detector lead-in; resizes the frame buffers; refused after kvrRecogPrepSeq */
  REC_ONSET = 9,              /* speech that confirms a start */
  REC_LEVEL_DIFFERENCE = 10,  /* non-zero: compare level differences, 0: level ratios */
  REC_HOLD_OFF = 11,          /* the level averages ignore the next frames of this length */
  REC_FAST_LEVEL = 12,        /* fast level average, -32768..32767 (negative levels are ignored) */
  REC_BACKGROUND_LEVEL = 13,  /* background level average, -32768..32767 (likewise) */
  REC_KEEP_SDET_AVERAGES = 14, /* non-zero: kvrRecogReset keeps the detector's averages */
  REC_KEEP_CEP_MEAN = 15,     /* non-zero: kvrRecogReset keeps the cepstral mean */
  REC_SKIP_FE_RESET = 16,     /* non-zero: kvrRecogReset leaves the front end alone */
  REC_EPQ_ENABLE = 17,        /* above 0: spots with an SNR below REC_EPQ_MIN are rejected */
  REC_EPQ_MIN = 18,           /* dB; setting it restarts the SNR tracking */
  REC_EPQ_SCORE = 19,         /* read-only: SNR of the last spot in dB, 1024.0 unknown */
  REC_EPQ_NOISE = 20,         /* read-only: noise level of the last spot */
  REC_SV_ADJUST_METHOD = 21,  /* integer (toward zero) */
  REC_SV_ADJUST1 = 22,
  REC_SV_ADJUST2 = 23,
  REC_SV_ADJUST3 = 24,
  REC_SV_ADJUST4 = 25,
  REC_PARAMA_ADJUST_METHOD = 26, /* integer (toward zero) */
  REC_PARAMA_ADJUST1 = 27,
  REC_PARAMA_ADJUST2 = 28,
  REC_PARAMA_ADJUST3 = 29,
  REC_PARAMA_ADJUST4 = 30,
  REC_PHONEME_SEQUENCE = 31,  /* 0 or 1; needs an attached phoneme search */
  REC_USE_FEAT = 32,          /* read-only: 1.0 when the network uses its first two inputs */
  /* Enrollment-check thresholds. */
  REC_CHECK_ENERGY_MIN = 33,
  REC_CHECK_ENERGY_STD_DEV = 34,
  REC_CHECK_SIL_BEG_MSEC = 35,
  REC_CHECK_SIL_END_MSEC = 36,
  REC_CHECK_SNR = 37,
  REC_CHECK_SCORE_DIFF = 38,
  REC_CHECK_CLIPPING_PERCENT = 39,
  REC_CHECK_CLIPPING_MSEC = 40,
  REC_CHECK_POOR_RECORDINGS = 41, /* must be below 0 */
  REC_CHECK_SPOT = 42,
  REC_CHECK_VOWEL_DUR = 43,
  REC_EARLYSTOP_NBEST = 44    /* non-zero: a general search stops at its first final state; needs
                                 a bound general search with nbest 1 and a single final state */
} kvrRecogConfig_t;

/* Search keys (kvrSearchConfigSet/Get). They act on the search's general
 * decoder when it has one, else on its phrase-spotting decoder. */
typedef enum kvrSearchConfig {
  SEARCH_ACTIVE_TARGET = 0,   /* fraction of states the adaptive beam aims to keep active */
  SEARCH_BEAM = 1,            /* beam, natural-log units */
  SEARCH_GARBAGE_WEIGHT = 2,  /* 0..1 (clamped): 0 the strongest garbage penalty, 0.5 the model's, 1 none */
  SEARCH_ANY_WEIGHT = 3,      /* likewise for the "any" model */
  SEARCH_NOTA_WEIGHT = 4,     /* likewise for the "nota" model */
  SEARCH_OVERSTAY = 5         /* general decoder's overstay factor per frame; 0.0 without one */
} kvrSearchConfig_t;

/* Phrase-spotting keys (kvrPhrasespotConfigSet/Get). Keys 0 to 4 need a
 * search with a phrase-spotting decoder; keys 5 to 8 act on the recogniser's
 * sequential buffers (for kvrRecogPrepSeq) and need no search. */
typedef enum kvrPhrasespotConfig {
  PS_PARAM_A = 0,             /* offset added to every entry score (they accumulate); 32768 switches
                                 paramA off: spots are then decided only at the end of input */
  PS_PARAM_B = 1,             /* beam, natural-log units */
  PS_ABSBEAM = 2,             /* absolute beam: scores below its negative are dropped */
  PS_DELAY = 3,               /* decision delay in ms; PHRASESPOT_DELAY_ASAP decides early */
  PS_OVERSTAY = 4,            /* overstay factor per frame */
  PS_SEQ_BUFFER = 5,          /* length of the sequential buffers in ms; 0 or less removes them */
  PS_SEQ_TOLERATE_MISSING = 6, /* non-zero: PS_SEQ_SAMPLES gives 0 when the spot's data are gone */
  PS_SEQ_FROM_SPOT_START = 7, /* non-zero: count from the spot's start instead of its end */
  PS_SEQ_SAMPLES = 8          /* read-only: samples buffered after the last spot */
} kvrPhrasespotConfig_t;

/* PS_DELAY value that decides as soon as possible. */
#define PHRASESPOT_DELAY_ASAP 65534

/* Sets recogniser key (a kvrRecogConfig_t) to value. */
KVR_API int kvrRecogConfigSet(kvrSession_t *session, kvrRecog_t *recog, uint32_t key, float value);
/* Writes the value of recogniser key into *value. */
KVR_API int kvrRecogConfigGet(kvrSession_t *session, kvrRecog_t *recog, uint32_t key, float *value);

/* The speech detector's settings (ms, thresholds as they are); mask bits 2, 4,
 * 8, 16, 32, 64, 128 and 256 select them in argument order. Every given
 * pointer receives the current value. Failures leave the reason in the
 * session. */
KVR_API void kvrRecogConfigure(kvrSession_t *session, kvrRecog_t *recog, uint16_t mask, float *noSpeechTimeout,
                               float *trailingSilence, float *maxSpeech, float *minSpeech, float *startThreshold,
                               float *speechThreshold, float *fastLength, float *backgroundLength);

/* Sets search key (a kvrSearchConfig_t) of a search made for recog's model. */
KVR_API int kvrSearchConfigSet(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search, uint32_t key,
                               float value);
KVR_API int kvrSearchConfigGet(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search, uint32_t key,
                               float *value);
/* Search keys 0 to 5 as in/out pointers, mask bits 1, 2, 4, 8, 16, 32. A
 * weight outside 0..1 is clamped and written back. */
KVR_API int kvrSearchConfigure(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search, uint16_t mask,
                               float *activeTarget, float *beam, float *garbageWeight, float *anyWeight,
                               float *notaWeight, float *overstay);

/* Sets phrase-spotting key (a kvrPhrasespotConfig_t). */
KVR_API int kvrPhrasespotConfigSet(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search,
                                   uint32_t key, float value);
KVR_API int kvrPhrasespotConfigGet(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search,
                                   uint32_t key, float *value);
/* Phrase-spotting keys 0 to 4 as in/out pointers, mask bits 1, 2, 4, 8, 16. A
 * refused value changes nothing. */
KVR_API int kvrPhrasespotConfigure(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search,
                                   uint16_t mask, float *paramA, float *paramB, float *absbeam, float *delay,
                                   float *overstay);

/* ---------------------------------------------------------------------------
 * Pronunciation and text normalisation
 *
 * A pronunciation object holds the model parts of one language. Its text
 * normaliser rewrites spellings by compiled rules before words are pronounced.
 * ------------------------------------------------------------------------- */

/* The normalised form of text, a NUL-terminated UTF-8 string (not NULL), by
 * the text normaliser of pronun. Bytes that are not UTF-8 become spaces.
 * conditionMask selects the rules that carry condition bits: such a rule runs
 * only when all its bits are set (bit 15 is ignored). The words "*sil",
 * "*nota", "*any" and "*garbage", and any text when pronun has no text
 * normaliser, come back as plain copies; otherwise texts of 65535 bytes or
 * more are refused. Returns a new string, freed with kvrFree; NULL on failure
 * (also for a NULL session or text, without a message). */
KVR_API char *kvrTextNormalize(kvrSession_t *session, pronuns_t *pronun, const char *text, uint16_t conditionMask);

/* ---------------------------------------------------------------------------
 * Pronunciation objects
 *
 * A pronunciation object bundles the text normaliser, the letter-to-sound
 * model with its pre-normalisation rules and orthographic normaliser, and the
 * phonology rules with the dialect that selects among their rule groups.
 * Every part is checked when the object is made.
 * ------------------------------------------------------------------------- */

/* Model parts compiled into an application, for kvrPronunCreateFromStatic.
 * A set is five consecutive entries of parts: the letter-to-sound model
 * (required), the phonology rules, the text-normaliser rules, the
 * pre-normalisation rules and the orthographic normaliser (NULL where absent;
 * a set without phonology rules is refused). */
typedef struct kvrPronunStaticTable {
  uint32_t count;          /* entries in parts */
  void *const *parts;      /* model-part records */
} kvrPronunStaticTable_t;

/* A pronunciation object from the pronunciation file at path (a container
 * file, read whole and closed before the call returns). dialect selects the
 * rule group of the file's phonology rules and must be below their group
 * count. Returns the object, or NULL with the reason in the session (NULL
 * session: NULL, nothing written). Destroy it with kvrPronunDestroy. */
KVR_API pronuns_t *kvrPronunCreateFromFile(kvrSession_t *session, const char *path, uint16_t dialect);

/* A pronunciation object over the set of five parts that starts at entry
 * index of table. The parts are borrowed: they must outlive the object, which
 * never frees them. dialect as for kvrPronunCreateFromFile. Returns the
 * object, or NULL with the reason in the session. */
KVR_API pronuns_t *kvrPronunCreateFromStatic(kvrSession_t *session, const kvrPronunStaticTable_t *table,
                                             uint16_t index, uint16_t dialect);

/* Frees the object, the parts it owns and the further objects that a hybrid
 * recogniser handed it (kvrRecogCreateHybrid). NULL is a no-op. */
KVR_API void kvrPronunDestroy(pronuns_t *pronun);

/* ---------------------------------------------------------------------------
 * Word pronunciation and search creation on the device
 *
 * Words are pronounced by a pronunciation object (text normalisation, then
 * letter-to-sound); pronunciation texts are phone names of the recogniser's
 * acoustic model separated by blanks, "." marking a boundary, with "(", "|",
 * ")" for alternatives and "[ ]" for optional parts. The special words
 * "*sil", "*any" and "*nota" are pronounced ". .pau .", ". .any ." and
 * ". .nota .". A search built here is bound with kvrRecogInit like a loaded
 * one and destroyed with kvrSearchDestroy; it keeps nothing of pronun, which
 * may be destroyed first. Every call returns NULL with the reason in the
 * session on failure (a NULL session: NULL, nothing written).
 * ------------------------------------------------------------------------- */

/* A word's pronunciation compiled into a phone graph (kvrPronunToGraph). */
typedef struct PronunGraph kvrPronunGraph_t;

/* The pronunciation of word: the fixed one of a special word (suffix not
 * used), else the word normalised and pronounced by letter-to-sound with at
 * most maxVariants variants (0: all; more than one are written
 * "(first | second ...)") followed by " " and suffix when one is given. tag
 * (may be NULL) selects a category of the exception dictionary. A word
 * letter-to-sound cannot pronounce gives an empty text. The text belongs to
 * the session and stays valid until the next call that returns a session
 * text or until the session is destroyed. */
KVR_API const char *kvrPronunCompute(kvrSession_t *session, pronuns_t *pronun, const char *word,
                                     uint16_t maxVariants, const char *suffix, const char *tag);

/* Compiles pronunciation (of word) against recog's acoustic model into a
 * phone graph named name (copied; not NULL), for
 * kvrSearchCreateGrammarFromGraphs. Also makes pronun's phonology context
 * on first use. Destroy the graph with kvrPronunGraphDestroy. */
KVR_API kvrPronunGraph_t *kvrPronunToGraph(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun,
                                           const char *name, const char *word, const char *pronunciation);
/* The graph's name (owned by the graph), or NULL for a NULL graph. */
KVR_API const char *kvrPronunGraphGetName(kvrSession_t *session, const kvrPronunGraph_t *graph);
/* Frees the graph; NULL is a no-op. */
KVR_API void kvrPronunGraphDestroy(kvrPronunGraph_t *graph);

/* A word-list search for recog: one of words[0 .. wordCount) (blanks in a
 * word become '_' in its result text), optionally between pauses, with an
 * N-best list of nbest results (0: 1; at most 5). pronunciations (may be
 * NULL) gives word i's pronunciation; otherwise words are pronounced by
 * pronun, each followed by an optional pause. Not for hybrid recognisers or
 * task-specific models. */
KVR_API kvrSearch_t *kvrSearchCreateFromList(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun,
                                             const char *const *words, const char *const *pronunciations,
                                             uint16_t wordCount, uint16_t nbest);

/* A search for the grammar text (the engine's grammar language, described
 * in docs/grammar.md; its last definition is the top rule). Every word of
 * the grammar, the special words it uses too, needs a pronunciation:
 * words[j] is pronounced pronunciations[j] (both lists of wordCount texts;
 * kvrPronunCompute gives a word's, and the special words' fixed ones).
 * spotting 1 builds a phrase-spotting search, 0 a general one with nbest
 * results (0: 1; at most 5); other values are refused. pronun (may be NULL)
 * supplies the phonology rules. A task-specific or hybrid model brings its
 * own word list: then give none. */
KVR_API kvrSearch_t *kvrSearchCreateFromGrammar(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun,
                                                const char *grammar, const char *const *words,
                                                const char *const *pronunciations, uint16_t wordCount,
                                                uint16_t nbest, uint8_t spotting);

/* A phrase-spotting search for phrases[0 .. phraseCount) (blank-separated
 * words each), with automatic per-phrase parameters of variant
 * autoParamVariant (0: the default rows). Words and pronunciations (both
 * given or both NULL, wordCount entries) pronounce the words; without them
 * every distinct word is pronounced by pronun. */
KVR_API kvrSearch_t *kvrPhrasespotCreateFromList(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun,
                                                 const char *const *phrases, uint16_t phraseCount,
                                                 const char *const *words, const char *const *pronunciations,
                                                 uint16_t wordCount, uint16_t autoParamVariant);

/* A general search for the grammar text whose words are pronounced by
 * graphs[0 .. graphCount) (kvrPronunToGraph of the same recogniser; each
 * serves the word it was made for). The graphs are only read: they stay the
 * caller's. nbest as for kvrSearchCreateFromGrammar. */
KVR_API kvrSearch_t *kvrSearchCreateGrammarFromGraphs(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun,
                                                      const char *grammar, kvrPronunGraph_t *const *graphs,
                                                      uint16_t graphCount, uint16_t nbest);

/* A new general search from search (may be NULL) with the phrases of
 * removeGrammars removed and those of addGrammars added; words and
 * pronunciations as for kvrSearchCreateFromGrammar (words without
 * pronunciations are pronounced by pronun). A given search is consumed (do
 * not destroy it afterwards) once the argument checks have passed: after a
 * refusal for recog, pronun, a names object, a hybrid or task-specific model,
 * nbest, a pronunciation or the phonology rules it is still the caller's.
 * NULL without a message when there is nothing to build from. The phrases
 * of removeGrammars are removed before those of addGrammars are added; a
 * step that fails ends the call with its text (the given search consumed). */
KVR_API kvrSearch_t *kvrSearchCreateIncremental(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search,
                                                pronuns_t *pronun, const char *const *removeGrammars,
                                                uint16_t removeCount, const char *const *addGrammars,
                                                uint16_t addCount, const char *const *words,
                                                const char *const *pronunciations, uint16_t wordCount,
                                                uint16_t nbest);

/* ---------------------------------------------------------------------------
 * Users and their enrollment recordings
 *
 * Callers describe the users they enroll (for speaker verification and for
 * user-defined triggers) in an array of kvrUser_t, indexed by user index. The
 * library only reads these records, except that it writes each recording's
 * audioSignature.
 * ------------------------------------------------------------------------- */

/* One enrollment recording of a user. */
typedef struct udtEnrollment {
  const int16_t *samples;  /* NULL once the caller no longer holds the audio */
  uint64_t numSamples;
  /* Written by the library: the sum over i of (i + 1) * |samples[i]|, modulo
   * 2^32, which ties cached analyses to their recording. */
  uint64_t audioSignature;
  const char *fileName;    /* the caller's own; not read */
  void *reserved1;         /* must be NULL */
  /* A phone string the caller already has for this recording, or NULL to let
   * the library run its phoneme recogniser. */
  const char *pronun;
} udtEnrollment_t;

/* One user: a non-empty name, a tag (the adaptation phrase a run-time
 * adaptation user enrolls into) and the user's recordings. */
typedef struct kvrUser {
  const char *userName;
  const char *userTag;
  uint16_t numEnrollments;
  udtEnrollment_t *enrollments;
  void *reserved1;  /* not read by the library */
  void *reserved2;  /* not read by the library */
} kvrUser_t;

/* ---------------------------------------------------------------------------
 * Phoneme search
 *
 * A recogniser becomes a phoneme recogniser in two calls: load a phoneme
 * search (a phoneme-recogniser model with its companions) made for it, then
 * attach it. kvrRecogPipe, kvrRecogPipeFlush, kvrRecogResult and kvrRecogReset
 * then decode phones with the recogniser's front end and network: the result
 * text is the phone names separated by spaces (".pau" for a phone without a
 * name), its word timing lines one per named phone; there is one result per
 * utterance. The recogniser only borrows the phoneme search: destroy the
 * phoneme search after the recogniser's last use with it (or after binding it
 * again with kvrRecogInit); destroying the recogniser never frees it.
 * ------------------------------------------------------------------------- */

/* A phoneme search ("phonemerec object"). */
typedef struct PhonemeSearch kvrPhonemeSearch_t;

/* A phoneme search for recog from the phoneme-search file at path (a
 * container file of a compiled search, a version 1 and/or version 2
 * phoneme-recogniser model, a names object and optionally a `raw` record
 * whose first two bytes, little-endian, give the model parameter; 5000
 * without it). The models must fit recog's names object; recog must not be a
 * hybrid of several recognisers.
 *   searchParam  kept with a version 1 model for its diagnostic decoder
 * Returns the phoneme search, or NULL with the reason in the session (NULL
 * with nothing written for a NULL session). Destroy it with
 * kvrPhonemeSearchDestroy. */
KVR_API kvrPhonemeSearch_t *kvrPhonemeSearchCreateFromFile(kvrSession_t *session, kvrRecog_t *recog,
                                                           const char *path, uint16_t searchParam);

/* Attaches search (made for recog) to recog: recog drops its bound search,
 * keeps the utterance's audio (init mode 3), decodes with version 1 by
 * Viterbi with traceback (REC_PHONEME_SEQUENCE 1; set it to 0 for the
 * posterior lattice; version 2 ignores it) and is reset. A later kvrRecogInit
 * detaches it. Returns 1, or 0 with the reason in the session (0 with nothing
 * written for a NULL session). */
KVR_API int kvrPhonemeRecogInit(kvrSession_t *session, kvrRecog_t *recog, kvrPhonemeSearch_t *search);

/* Frees the phoneme search with its models; NULL is a no-op. No recogniser
 * may use it afterwards. */
KVR_API void kvrPhonemeSearchDestroy(kvrPhonemeSearch_t *search);

/* ---------------------------------------------------------------------------
 * Embedded export
 *
 * A recogniser's acoustic network and a phrase-spotting search can be written
 * for a small embedded processor, named by a target code: binary images and,
 * on request, the same words as C arrays plus a C header of word identifiers.
 * ------------------------------------------------------------------------- */

/* The supported target codes: *targets receives the library's constant table
 * (do not change or free it) and *count its length (56). Returns 1; 0 when
 * targets or count is NULL ("could not determine valid target list"). */
KVR_API int kvrEmbeddedTargetsGet(kvrSession_t *session, const char *const **targets, uint32_t *count);

/* Writes recog's network to the binary file rfilename and search (a
 * phrase-spotting search, or a general one with nbest 1) to the binary file
 * sfilename for target (one of kvrEmbeddedTargetsGet's codes). mode 1 also
 * writes the network's and the search's C files and the vocabulary header,
 * 2 only the vocabulary header, 3 and above the search's C file and the
 * header, 0 and below no text file. The C file names replace the binary
 * name's last three characters ("raw" or "bin", all lower or all upper case)
 * by "c", the header's by "h". flag not 0 sets a flag bit in the search
 * image's header. Returns 1, or 0 with the reason in the session; files
 * written before a failure stay on disk. */
KVR_API int kvrSaveEmbedded(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search, const char *target,
                            const char *rfilename, const char *sfilename, int32_t mode, int32_t flag);

/* ---------------------------------------------------------------------------
 * Speaker settings
 *
 * kvrSpeakerInit makes a recogniser a speaker recogniser: it hangs a speaker
 * object with one subject on it. Keys 0 to 5 are settings of one subject,
 * keys 6 to 18 steer enrollment and adaptation for the whole recogniser.
 * ------------------------------------------------------------------------- */

/* kvrRecogInit mode that keeps the audio with word and phone alignments, which
 * a speaker recogniser needs. */
#define RECOG_KEEP_WAVE_WORD_PHONEME 3

typedef enum kvrSpeakerConfig {
  SPEAKER_MAX_RECORDINGS = 0,        /* recording slots of the subject */
  SPEAKER_HAVE_NUM_RECORDINGS = 1,   /* read-only: recordings the subject holds */
  DONE_ADAPATION = 2,                /* read-only: 1 once the subject has been adapted */
  SPEAKER_USE_ADAPTED = 3,           /* non-zero: score with this subject's adapted network */
  SPEAKER_SPEED_ACCURACY = 4,        /* 1..100: training epochs (learning rate 0.166667 / value) */
  SPEAKER_SAMPLES_PER_CLASS = 5,     /* training frames per class */
  SPEAKER_TRIGGER_LEARN_AMOUNT = 6,  /* > 0: samples per class of enrollment's final pass */
  SPEAKER_CROSS_LEARN_AMOUNT = 7,    /* samples per class of the pass against anti-speaker data; 0: none */
  SPEAKER_ENROLL_TARGET_SNR = 8,     /* dB enrollment recordings are mixed to; 1024 or more: no mixing */
  SPEAKER_DURATION_FACTOR_MIN = 9,   /* bounds of an enrolled phrase's duration factor */
  SPEAKER_DURATION_FACTOR_MAX = 10,
  SPEAKER_USE_LEADING_FEATURES = 11, /* 0: feature dimensions 0 and 1 are left out of training */
  SPEAKER_EPOCHS = 12,               /* >= 1: epochs of the final pass */
  SPEAKER_CROSS_EPOCHS = 13,         /* >= 1: epochs of the pass against anti-speaker data */
  SPEAKER_LEARNING_RATE = 14,        /* >= 0 */
  SPEAKER_CROSS_LEARNING_RATE = 15,  /* >= 0 */
  SPEAKER_CROSS_DROPOUT = 16,        /* >= 0: dropout probability of the cross pass */
  SPEAKER_FLOAT_TRAINER = 17,        /* >= 0: non-zero selects the floating-point trainer */
  SPEAKER_EXPORT_VALUE = 18          /* carried into enrolled recognisers for embedded export */
} kvrSpeakerConfig_t;

/* Gives recog (bound with RECOG_KEEP_WAVE_WORD_PHONEME) a speaker object with
 * subject subjectId and maxRecordings recording slots, or adds the subject to
 * the object it has; resets keys 6 to 17 to their defaults each time. */
KVR_API int kvrSpeakerInit(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, uint16_t maxRecordings);
/* Sets speaker key (a kvrSpeakerConfig_t); subject keys act on subjectId. A
 * refused value changes nothing. Integer keys take the value truncated toward
 * zero (negative values give 0 for the unsigned ones) into 16 bits (8 for
 * SPEAKER_USE_LEADING_FEATURES and SPEAKER_USE_ADAPTED): the keys with a
 * range refuse what their field cannot hold (SPEAKER_TRIGGER_LEARN_AMOUNT
 * above 65535; SPEAKER_EPOCHS, SPEAKER_CROSS_EPOCHS and SPEAKER_FLOAT_TRAINER
 * above 32767), the others keep the low bits (SPEAKER_MAX_RECORDINGS 65541
 * reads back 5). */
KVR_API int kvrSpeakerConfigSet(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, uint32_t key,
                                float value);
/* Writes the value of speaker key into *value (2^63 first; an unknown key
 * returns 1 and leaves it). */
KVR_API int kvrSpeakerConfigGet(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, uint32_t key,
                                float *value);
/* The subject's recording slots, recordings held and adapted flag; mask bit 2
 * sets the slots from *maxRecordings, every other given pointer receives its
 * value. */
KVR_API int kvrSpeakerConfigure(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, uint16_t mask,
                                uint16_t *maxRecordings, uint16_t *numRecordings, uint16_t *adapted);

/* ---------------------------------------------------------------------------
 * Enrollment checks
 *
 * Each check measures one value per recording, compares it with the
 * recogniser's threshold (kvrRecogConfigSet keys 33 to 43) and sets one bit
 * of the recording's flags:
 *   0x1 energy_min, 0x2 energy_std_dev, 0x4 sil_beg_msec, 0x8 sil_end_msec,
 *   0x10 snr, 0x20 score_diff, 0x40 clipping_percent, 0x80 clipping_msec,
 *   0x100 poor_recordings, 0x200 spot, 0x400 vowel_dur.
 * Measured values are kept per recording until the next check.
 * ------------------------------------------------------------------------- */

/* Checks the enrollment recordings of users[userIndex] for speaker
 * enrollment: each is aligned with the bound phrase-spotting search and the
 * recogniser's network, spotted again (bit 0x200 when the phrase is not
 * found or scores below the spot threshold), and checked with every check.
 * *summary (may be NULL) receives the OR of all flags, flags (NULL, or one
 * entry per enrollment) each recording's flags, *quality (may be NULL) the
 * phrase quality from 0 to 1 of the longest aligned phone string. Before
 * anything is checked *summary is all ones and *quality 0.5; a user whose
 * recordings are not all present returns 1 with them so. The values measured
 * replace those of the last check (kvrSpeakerCheckValueGet). session may be
 * NULL. Returns 1, or 0 when the recogniser, its bound spotting search or the
 * user array is missing, or a recording cannot be aligned (no phrase found
 * in it). */
KVR_API int kvrSpeakerCheckEnrollments(kvrSession_t *session, kvrRecog_t *recog, const kvrUser_t *users,
                                       uint16_t userIndex, uint64_t *summary, uint64_t *flags, float *quality);

/* Checks numSamples samples (at the recogniser's rate) for energy, silence
 * around the speech, SNR and clipping; without an alignment only the bits
 * 0x1 to 0x10, 0x40 and 0x80 can be set. *flags (may be NULL) is 65535 until
 * the check has run, then the recording's flags. Returns 1 once the
 * recogniser and its model are found, also when the recording could not be
 * measured (no frames: flags 0); 0 for a NULL session or recogniser or a
 * recogniser without model information. */
KVR_API int kvrCheckRecording(kvrSession_t *session, kvrRecog_t *recog, const int16_t *samples, uint32_t numSamples,
                              uint64_t *flags);

/* Copies the value that check key (33 to 43, as kvrRecogConfigSet) measured
 * for each of the first count recordings of the last check into values
 * (count entries); NaN where the check measured nothing (always for key 42).
 * count 0 returns 1 at once. Fails before any check has run, for another
 * key, and when count exceeds the recordings of the last check. */
KVR_API int kvrSpeakerCheckValueGet(kvrSession_t *session, kvrRecog_t *recog, int32_t key, float *values,
                                    uint16_t count);

/* ---------------------------------------------------------------------------
 * Speaker verification, gender and adaptation
 *
 * After kvrRecogResult gave a spotted phrase, kvrSpeakerVerify scores it
 * against a subject's adapted network and kvrSpeakerGender classifies its
 * speaker with the speaker object's gender model. kvrSpeakerAdapt trains a
 * subject's network from its stored recordings; on a run-time-adaptation
 * recogniser it trains every phrase that collected its recordings instead,
 * and kvrSpeakerApplyAdaptation then puts the result to use. */

/* *score: the subject network's mean posterior over the phrase (0 to 1).
 * With audioCheck and kept audio, the phrase is first checked to stand well
 * above its lead-in: *audioCheck 0 means it does not, and the call returns 1
 * with *score 0 without scoring; otherwise *audioCheck is 1. */
KVR_API int kvrSpeakerVerify(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, float *score,
                             uint16_t *audioCheck);
/* *gender: 1.0f (as its bits) when the model's first class wins, else 0.
 * 0 without a message when the speaker object has no gender model. */
KVR_API int kvrSpeakerGender(kvrSession_t *session, kvrRecog_t *recog, uint32_t *gender);
/* mode 0: the final pass (fixed-point trainer, or the float one when
 * SPEAKER_FLOAT_TRAINER is 1); any other mode is given to the trainer with
 * the cross-pass settings. ignore: categories left out (NULL: the pauses and
 * fillers; "IGNORE_SV_DEFAULT" and the like). samplesPerClass 0 keeps each
 * class's own frame count. Nonzero on success. */
KVR_API int kvrSpeakerAdapt(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, uint16_t mode,
                            const char *ignore, uint16_t samplesPerClass);
/* 1 when a run-time-adaptation recogniser has a phrase, adapted by the
 * speaker engine, that holds the recordings it waits for; else 0. */
KVR_API int kvrSpeakerReadyToAdapt(kvrSession_t *session, kvrRecog_t *recog);
/* Makes the network the last kvrSpeakerAdapt left pending score the bound
 * search's adaptation decoder. Always 1, also with nothing pending. */
KVR_API int kvrSpeakerApplyAdaptation(kvrSession_t *session, kvrRecog_t *recog);

/* ---------------------------------------------------------------------------
 * Tune objects
 *
 * A tune object collects spotting statistics of a set of phrases over
 * recorded data (fields) and chooses per-phrase thresholds from them; a tuned
 * search spots the phrases with the chosen thresholds. Tune objects are saved
 * as tune files and loaded back; tuning data collected in several places is
 * combined by merging, extracting and synchronising. A sync object carries
 * the fields added to a tune object since its last synchronisation and the
 * names of those deleted; it takes no data, lists no fields and builds no
 * search. Every call reports its failure as "kvrTune<Call> failed: <reason>".
 * Texts and arrays handed out are freed with kvrFree.
 * ------------------------------------------------------------------------- */

/* A tune object (also a sync object). */
typedef struct TuneHandle kvrTune_t;

/* A tune object for the phrases (phraseCount texts of words of the word
 * list) spotted by recog (borrowed: it must outlive the object's data calls).
 * words[i] is pronounced pronuns[i] (wordCount entries). countingMode 1 counts
 * every detection in out-of-vocabulary data as a false accept. levels
 * (levelCount candidate thresholds, the last the lowest) and garbageValues
 * (garbageCount candidate garbage values) are the settings tried. delay in
 * ms (65535: 300 ms) is the spotting delay; memoryLimit (bytes of spot data,
 * 0: none; without a limit kvrTuneCreateSearch cannot optimise). scoreOffset
 * x is the tuned search's absolute beam in natural-log units, as PS_ABSBEAM
 * takes it: stored as the floor -round(32 x) (saturated to 16 bits), below
 * which the tuned search drops a path. The floor must lie below every
 * threshold (entry score, 1/32 units) of the tuned search, else its first
 * kvrRecogPipe fails with "Absbeam too small for ParamA": x must exceed
 * -t / 32 for the lowest threshold t chosen (one of the levels, moved by
 * 400 per sensitivity step from 2), so levels down to -256 at sensitivity 2
 * need x > 8, and x <= 0 works only with thresholds above 0. The trigger
 * enrollment's default, 1000, gives a floor of -32000. pronun may be NULL.
 * Returns the object (kvrTuneDestroy), or NULL with the reason in the
 * session. */
KVR_API kvrTune_t *kvrTuneCreate(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun, uint16_t countingMode,
                                 const char *const *phrases, uint16_t phraseCount, const char *const *words,
                                 const char *const *pronuns, uint16_t wordCount, uint16_t levelCount,
                                 const int16_t *levels, uint16_t garbageCount, const uint16_t *garbageValues,
                                 uint16_t delay, int32_t memoryLimit, float scoreOffset);

/* The object's phrases: *count texts in a new array *phrases; free each text
 * and the array with kvrFree. Returns 1, or 0 ("Tune object is invalid"). */
KVR_API int kvrTuneGetPhrases(kvrSession_t *session, kvrTune_t *tune, uint16_t *count, char ***phrases);

/* The names of the object's fields in the order they were added: a new array
 * of *count new texts (kvrFree each and the array), or NULL (also for a sync
 * object). */
KVR_API char **kvrTuneListFields(kvrSession_t *session, kvrTune_t *tune, uint32_t *count);

/* Deletes the first field named name with its spots and remembers the name
 * for the next synchronisation. Returns 1, or 0. */
KVR_API int kvrTuneDeleteField(kvrSession_t *session, kvrTune_t *tune, const char *name);

/* A phrase-spotting search for recog with the thresholds chosen from the
 * object's data (the first call optimises and keeps the result).
 * sensitivity 0..83: each step raises every phrase's threshold offset by 400
 * (1/32 log units), 2 keeps the chosen thresholds. compilerOption 1 marks the
 * plosive phones. Sets recog's spotting delay to the object's. Returns the
 * search (kvrSearchDestroy), or NULL with the reason in the session. */
KVR_API kvrSearch_t *kvrTuneCreateSearch(kvrSession_t *session, kvrTune_t *tune, kvrRecog_t *recog,
                                         pronuns_t *pronun, uint8_t sensitivity, uint8_t compilerOption);

/* Writes the object as a tune file. Returns 1, or 0 (also for a NULL object). */
KVR_API int kvrTuneSaveToFile(kvrSession_t *session, kvrTune_t *tune, const char *path);

/* A tune object loaded from a tune file, with its tuning search rebuilt for
 * recog; it has no recogniser of its own. Returns the object, or NULL with
 * the reason in the session. */
KVR_API kvrTune_t *kvrTuneCreateFromFile(kvrSession_t *session, kvrRecog_t *recog, pronuns_t *pronun,
                                         const char *path);

/* Frees a tune or sync object; NULL is a no-op. */
KVR_API void kvrTuneDestroy(kvrTune_t *tune);

/* Adds every field of part to full (same phrases and settings; part may lose
 * score levels). Returns 1, or 0 with the reason in the session. */
KVR_API int kvrTuneMerge(kvrSession_t *session, kvrTune_t *full, kvrTune_t *part);

/* A new tune object holding only the nameCount named fields of full, in the
 * order of the names; it takes no data. NULL on failure. */
KVR_API kvrTune_t *kvrTuneExtract(kvrSession_t *session, kvrTune_t *full, uint16_t nameCount,
                                  const char *const *names);

/* With sync NULL: *out receives a new sync object made from tune, whose lists
 * of added and deleted fields are emptied. With a sync object: applies it to
 * tune (deletes its deleted fields, merges in the fields tune lacks) and sets
 * *out to NULL. Returns 1, or 0 with the reason in the session. */
KVR_API int kvrTuneSynch(kvrSession_t *session, kvrTune_t *tune, kvrTune_t *sync, kvrTune_t **out);

/* ---------------------------------------------------------------------------
 * Adding tuning data
 *
 * Each call adds one field (or, for kvrTuneAddDataFromDB, several) to a tune
 * object with a tuning search, runs it through that search with recog's
 * network and records its name in the object's added-field list. phrase is
 * one of the object's phrases, or "" for out-of-vocabulary data; names need
 * not be unique. Adding data drops the cached optimisation, so the next
 * kvrTuneCreateSearch optimises again. Returns 1, or 0 with the reason in the
 * session.
 * ------------------------------------------------------------------------- */

/* A field of frameCount ready feature frames (rows as wide as recog's
 * features); recog's front end is reset with its running mean cleared. */
KVR_API int kvrTuneAddFeats(kvrSession_t *session, kvrTune_t *tune, kvrRecog_t *recog, uint32_t frameCount,
                            const int16_t *const *frames, const char *phrase, const char *fieldName);

/* kvrTuneAddFeats without touching recog's front end. */
KVR_API int kvrTuneAddFieldFromFeats(kvrSession_t *session, kvrTune_t *tune, kvrRecog_t *recog, uint32_t frameCount,
                                     const int16_t *const *frames, const char *phrase, const char *fieldName);

/* A field of audio at recog's rate, run through recog's front end with its
 * running mean first adapted to the recording. */
KVR_API int kvrTuneAddField(kvrSession_t *session, kvrTune_t *tune, kvrRecog_t *recog, uint64_t sampleCount,
                            const int16_t *samples, const char *phrase, const char *fieldName);

/* A field synthesised for pronunciation (phone names separated by blanks)
 * from the feature database of speakerRecog's speaker object; a, b, c are
 * passed through to the synthesis and not read. */
KVR_API int kvrTuneAddPronunFromDB(kvrSession_t *session, kvrTune_t *tune, kvrRecog_t *recog, kvrRecog_t *speakerRecog,
                                   const char *pronunciation, const void *a, const void *b, const void *c,
                                   const char *phrase, const char *fieldName);

/* Data from the feature database of speakerRecog's speaker object. With fewer
 * than two score levels and two garbage values no database is needed: one
 * zero frame is added as out-of-vocabulary field "really OOV". Otherwise
 * synthesised examples of every word-list pronunciation ("IV<n>", for phrase)
 * until the first phrase has about pronCount x targetPerPron in-vocabulary
 * fields (at most examplesPerPron per pronunciation), then chunk chunkIndex of
 * chunkCount of the database as out-of-vocabulary field fieldName (chunkCount
 * 0: none). */
KVR_API int kvrTuneAddDataFromDB(kvrSession_t *session, kvrTune_t *tune, kvrRecog_t *recog, kvrRecog_t *speakerRecog,
                                 uint32_t chunkIndex, uint32_t chunkCount, const char *fieldName, uint16_t pronCount,
                                 uint16_t examplesPerPron, uint16_t targetPerPron, const char *phrase);

/* ---- Speaker model files ----
 * kvrSpeakerSaveToFile writes one subject of the recogniser's speaker object
 * to a container file; flags: 2 its adapted network and UBM with their
 * ignored categories and feature mask, 4 (SPEAKER_READ_DATA) its recordings,
 * 8 its anti-speaker partner subject (ID + 32767). kvrSpeakerReadFromFile
 * reads such a file into the subject (added when missing; with allowExisting 0
 * it must not exist) with the same flags; what was read before a refusal stays.
 * kvrSpeakerReadGenderModel installs the gender model (speaker/sfa1) that is
 * the first record of a container file, replacing the one before; a refused
 * file leaves the old model. kvrSpeakerReadAntiSpeakerData installs the
 * anti-speaker data (speaker/speakerAntiData2) that is the first record of a
 * container file; its names signature must match the recogniser's model.
 * After any refusal past the session check the speaker object holds no
 * anti-speaker data. Both return 1, or 0 with the reason in the session. */
#define SPEAKER_READ_DATA 4
KVR_API int kvrSpeakerSaveToFile(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, const char *path,
                                 uint16_t flags);
KVR_API int kvrSpeakerReadFromFile(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, const char *path,
                                   uint16_t flags, uint16_t allowExisting);
KVR_API int kvrSpeakerReadGenderModel(kvrSession_t *session, kvrRecog_t *recog, const char *path);
KVR_API int kvrSpeakerReadAntiSpeakerData(kvrSession_t *session, kvrRecog_t *recog, const char *path);

/* ---- Speaker objects from files ----
 * kvrSpeakerCreateFromFile gives recog (bound with RECOG_KEEP_WAVE_WORD_PHONEME,
 * no speaker object yet) a speaker object with the anti-speaker subject 65534
 * and maxRecordings slots per subject, then installs the anti-speaker data
 * (speaker/speakerAntiData2, signature checked against the model) and feature
 * database (speaker/speakerFeatsDB1) records of the container file; other
 * records are ignored. For a model with adaptation phrases each phrase
 * without one gets its own copy of that object, all sharing the anti-speaker
 * data (then required), and recog keeps none. A refusal after the speaker
 * object was made leaves it on recog with what was installed. Returns 1, or
 * 0 with the reason in the session. */
KVR_API int kvrSpeakerCreateFromFile(kvrSession_t *session, kvrRecog_t *recog, uint16_t maxRecordings,
                                     const char *path);

/* ---- Speaker subjects ----
 * kvrSpeakerAdd adds a subject with the speaker object's recording slots,
 * kvrSpeakerRemove removes one with its data, kvrSpeakerReset frees its
 * recordings and networks and keeps it. kvrSpeakerList returns 1 when
 * subjectId is a subject; with both outputs given it also hands out every
 * subject ID (NULL and 0 without subjects; free with kvrFree), first freeing
 * the array *ids holds (NULL or one of an earlier call). kvrFreeFeats frees
 * count feature buffers (NULL ones skipped) and the array. */
KVR_API int kvrSpeakerAdd(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId);
KVR_API int kvrSpeakerRemove(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId);
KVR_API int kvrSpeakerReset(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId);
KVR_API int kvrSpeakerList(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, uint16_t **ids,
                           uint16_t *count);
KVR_API void kvrFreeFeats(int16_t **feats, uint32_t count);

/* ---- Speaker recordings ----
 * kvrSpeakerStoreLastRecording stores the phrase kvrRecogResult last gave
 * (its frames, each labelled with its category) in a recording slot of the
 * subject: a free slot while the subject has fewer than its maximum, else
 * the lowest-scored one (the oldest on ties), replaced when force is set or
 * score is higher; a refusal for a score too low counts as success. Either
 * way the phrase is then forgotten, so it is offered at most once.
 *
 * kvrSpeakerStoreFeatsFromWaveform aligns a whole waveform with search
 * (searchType 1 standard, 2 phrase spotting; made for recog's model) and
 * stores the phrase's frames the same way. scores, when given, holds the
 * three values every frame gives the search's garbage, any and nota
 * categories (0 each when NULL). No noise is mixed in. Returns 1 when
 * stored or declined, -1 when no phrase was found (nothing stored, no
 * text), 3 for an empty waveform, 0 on failure.
 *
 * kvrSpeakerAddAntiData appends amount (0 or more) anti-speaker recordings
 * to the subject, made from the speaker object's anti-speaker data; in mode
 * 0 for every state triplet of recog's bound spotting search, otherwise for
 * every base model. */
KVR_API int kvrSpeakerStoreLastRecording(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, int16_t score,
                                         int16_t force);
KVR_API int kvrSpeakerStoreFeatsFromWaveform(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *search,
                                             uint16_t subjectId, int16_t searchType, const int16_t *scores,
                                             const int16_t *samples, uint32_t numSamples, int16_t force);
KVR_API int kvrSpeakerAddAntiData(kvrSession_t *session, kvrRecog_t *recog, uint16_t subjectId, int16_t amount,
                                  uint16_t mode);

/* ---- Enrolled searches and recognisers ----
 * An enrolled search spots one phrase per enrolled speaker, each scored by
 * its own outputs of one combined network held by the enrolled recogniser.
 *
 * kvrSpeakerCombine adds subject subjectId of recog's speaker object (its
 * adapted network, from kvrSpeakerAdapt) with its spotting search second to
 * the combined search first (NULL for the first subject). On success
 * *outSearch and *outRecog receive a new search and recogniser (the caller
 * destroys both; bind them with kvrRecogInit); recog keeps the combined
 * network as the start of its next kvrSpeakerCombine. first and second are
 * left as they were; the caller destroys them.
 *
 * kvrRecogCombine joins the spotting searches s1 and s2 of recognisers r1
 * and r2 (r1 and s1 both NULL: s2 and r2 alone) into a new search and a new
 * recogniser made from r2, pruned to what the searches use when prune is
 * non-zero; prefix1 and prefix2 (NULL: none) go before the two sides' words.
 * The networks must be of one shape. The new search's garbage, any and nota
 * penalties are r2's model's base values, as a loaded search's are. With two
 * pairs *sizeRatio (when given) receives the new network's weight bytes over
 * the two sources'.
 * kvrSpeakerCombineSearchRecog is kvrRecogCombine with pruning, no
 * prefixes and no ratio. The sources are left as they were.
 *
 * kvrSpeakerSaveRecogToFile writes search (with a spotting decoder) to
 * searchPath and recog with search to recogPath, as files that
 * kvrSearchCreateFromFile and kvrRecogCreateFromFile read; a NULL path is not
 * written. Writing the search marks it as a speaker-verification search. */
KVR_API int kvrSpeakerCombine(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *first, kvrSearch_t *second,
                              uint16_t subjectId, kvrSearch_t **outSearch, kvrRecog_t **outRecog);
KVR_API int kvrRecogCombine(kvrSession_t *session, uint32_t prune, kvrRecog_t *r1, kvrRecog_t *r2, kvrSearch_t *s1,
                            kvrSearch_t *s2, const char *prefix1, const char *prefix2, kvrRecog_t **outRecog,
                            kvrSearch_t **outSearch, float *sizeRatio);
KVR_API int kvrSpeakerCombineSearchRecog(kvrSession_t *session, kvrSearch_t *s1, kvrSearch_t *s2, kvrRecog_t *r1,
                                         kvrRecog_t *r2, kvrSearch_t **outSearch, kvrRecog_t **outRecog);
KVR_API int kvrSpeakerSaveRecogToFile(kvrSession_t *session, kvrSearch_t *search, kvrRecog_t *recog,
                                      const char *searchPath, const char *recogPath);

/* kvrSpeakerEnroll enrolls numUsers users (at most 65533) into recog, whose
 * bound spotting search spots the trigger phrase and which holds a speaker
 * object (kvrSpeakerInit). phrase must be NULL. ignore names the units
 * without speaker information (NULL: the pause; also "IGNORE_PAUSE" and
 * "IGNORE_SV_DEFAULT"). Users whose recordings are not all present are
 * skipped. The speaker object's subjects are replaced: 65534 holds
 * anti-speaker data (which the speaker object must have, see
 * kvrSpeakerReadAntiSpeakerData), user i becomes subject i + 1 with the
 * phrases found in its recordings and an adapted network. On success
 * *outputSearch spots the phrase once per enrolled user, its word named after
 * the user, and *outputRecog scores them; the caller destroys both and binds
 * them with kvrRecogInit. On failure both are NULL.
 * For a model with adaptation phrases (speaker objects from
 * kvrSpeakerCreateFromFile) each user needs a userTag naming one of recog's
 * phrases and enrolls into subject 0 of that phrase's speaker object in a
 * copy of recog: *outputRecog is that copy, its phrases' networks adapted,
 * already bound to *outputSearch, a copy of the phrase searches. */
KVR_API int kvrSpeakerEnroll(kvrSession_t *session, kvrRecog_t *recog, const char *phrase, const char *ignore,
                             uint16_t numUsers, const kvrUser_t *users, kvrSearch_t **outputSearch,
                             kvrRecog_t **outputRecog);

/* ---------------------------------------------------------------------------
 * User-defined triggers
 *
 * A user-defined trigger is a wake phrase that users teach the device from a
 * few recordings of their own (kvrUser_t, above). A trigger object holds a
 * phoneme recogniser that turns each recording into a phone string and a
 * trigger recogniser whose speaker object the enrolled users become subjects
 * of. kvrUdtCheckEnrollments analyses a user's recordings once and keeps the
 * analysis in the object's cache, tied to each recording by its
 * audioSignature; the cache can be saved and loaded, so that an app may keep
 * the cache file and the signatures instead of the audio.
 * ------------------------------------------------------------------------- */

/* A user-defined-trigger object ("udt object"). */
typedef struct UdtObject kvrUdt_t;

/* Keys of kvrUdtConfigSet and kvrUdtConfigGet (values are floats). Integer
 * settings take the value truncated toward zero; a value their field cannot
 * hold, NaN and infinities are refused, except where a key keeps low bits. */
typedef enum kvrUdtConfig {
  UDT_TRIGGER_LEARN_AMOUNT = 0,     /* training frames per class of the final speaker pass (512) */
  UDT_PARAM_A_START = 1,            /* first paramA tried when the trigger search is tuned (-1100) */
  UDT_NUM_PARAM_A = 2,              /* paramA values tried, not 0 (1) */
  UDT_PARAM_A_STEP = 3,             /* (20) */
  UDT_PARAM_B_START = 4,            /* (850) */
  UDT_NUM_PARAM_B = 5,              /* not 0 (1) */
  UDT_PARAM_B_STEP = 6,             /* (100) */
  UDT_IV_AMOUNT = 7,                /* 0..65535: in-vocabulary samples per user's tuning data (200) */
  UDT_NUM_CHUNKS = 8,               /* 1..65535: feature-database chunks of out-of-vocabulary data (20) */
  UDT_TUNE_MEMORY_LIMIT = 9,        /* >= 0, truncated (20000000) */
  UDT_TUNE_SCORE_OFFSET = 10,       /* truncated to an unsigned integer, low 16 bits kept (1000) */
  UDT_REQUIRE_SILENCE = 11,         /* 0 or 1: pronunciations framed by timed pauses (0) */
  UDT_SCORE_DIFF_ALT = 12,          /* the score_diff threshold, as UDT_SCORE_DIFF */
  UDT_PARAM_E = 13,                 /* garbage value of the pronunciation-scoring searches (800) */
  UDT_PARAM_F = 14,                 /* their duration weight (500) */
  UDT_PARAM_G = 15,                 /* their decoders' last parameter (0.05) */
  UDT_CROSS_LEARN_AMOUNT = 16,      /* >= 0: frames per class of the anti-speaker pass; 0 none (16) */
  UDT_IGNORE_TYPE = 17,             /* 0 "IGNORE_SV_DEFAULT", 1 ".pau" left out of training (1) */
  UDT_CONTRAST_PERCENT = 18,        /* 0..99 (10) */
  UDT_BUILTIN_FRAME_PERCENT = 19,   /* 0..99 (40) */
  UDT_PHONEME_REC_SEARCH_TYPE = 20, /* search type of version 1 phoneme searches (1) */
  UDT_SANITIZE = 21,                /* pronunciation sanitising mode; 0 none (5) */
  UDT_DURATION_FACTOR_MIN = 22,     /* (0.5) */
  UDT_DURATION_FACTOR_MAX = 23,     /* (1.25); durations are learned only when min <= max */
  UDT_POP_THRESH = 24,              /* dB threshold of the endpointer and phoneme recogniser (10) */
  UDT_DBA_FILTER = 25,              /* 0 raw audio, 1 high-pass copy, 2 raw with the recogniser's filter (1) */
  UDT_TARGET_SNR = 26,              /* dB the cached noisy features are mixed to (20) */
  UDT_USE_LEADING_FEATURES = 27,    /* low 8 bits: nonzero trains feature dimensions 0 and 1 too (0) */
  UDT_ENERGY_MIN = 28,              /* enrollment-check thresholds, bits 0x1 .. 0x400 except 0x200 */
  UDT_ENERGY_STD_DEV = 29,
  UDT_SIL_BEG_MSEC = 30,
  UDT_SIL_END_MSEC = 31,
  UDT_SNR = 32,
  UDT_SCORE_DIFF = 33,
  UDT_CLIPPING_PERCENT = 34,
  UDT_CLIPPING_MSEC = 35,
  UDT_POOR_RECORDINGS = 36,         /* must be below 0 */
  UDT_VOWEL_DUR = 37,
  UDT_FINAL_EPOCHS = 38,            /* >= 1 (1) */
  UDT_CROSS_EPOCHS = 39,            /* >= 1 (1) */
  UDT_FINAL_LEARNING_RATE = 40,     /* >= 0 (0.1640625) */
  UDT_CROSS_LEARNING_RATE = 41,     /* >= 0 (0.1640625) */
  UDT_CROSS_DROPOUT = 42,           /* >= 0 (0) */
  UDT_FLOAT_TRAINER = 43,           /* >= 0: nonzero trains the final pass in floating point (0) */
  UDT_DEBUG_PRINT_MODE = 44         /* set only: low 8 bits, a letter 'a', 'b', 'C' or 'D' logs the
                                       pronunciation summary of each check (0) */
} kvrUdtConfig_t;

/* A trigger object from an acoustic-model file, a phoneme-search file made
 * for that model and a speaker file (anti-speaker data and feature database).
 *   enrollmentsPerUser  recordings per user, at least 1
 *   sampleRate          rate (Hz) of the caller's recordings; the model's
 * Returns the object (kvrUdtDestroy), or NULL with the reason in the session;
 * nothing made before a refusal is left. */
KVR_API kvrUdt_t *kvrUdtCreate(kvrSession_t *session, const char *modelFile, const char *phonemeSearchFile,
                               const char *speakerFile, uint16_t enrollmentsPerUser, uint64_t sampleRate);
/* Frees the object with its recognisers and cache; NULL is a no-op. */
KVR_API void kvrUdtDestroy(kvrUdt_t *udt);
/* Sets key (a kvrUdtConfig_t). Returns 1, or 0 with the reason (a refused
 * value changes nothing). */
KVR_API int kvrUdtConfigSet(kvrSession_t *session, kvrUdt_t *udt, uint32_t key, float value);
/* Writes key's value into *value (2^63 first, also on failure); key 44
 * cannot be read. Returns 1 or 0. */
KVR_API int kvrUdtConfigGet(kvrSession_t *session, kvrUdt_t *udt, uint32_t key, float *value);

/* Analyses and checks the recordings of users[userIndex] (userIndex below
 * 65535; users checked at a higher index first give every lower index an
 * empty cache slot): each recording not yet cached under its signature gets its phone
 * string (the recording's pronun when given, else the phoneme recogniser's),
 * speech span, features and clipping measures; the user's best phone string
 * is then chosen over all recordings and every check runs. A recording whose
 * samples are NULL must already be cached under its audioSignature (after
 * kvrUdtCacheLoadFromFile, or an earlier check). The library writes each
 * recording's audioSignature.
 *   summary  (may be NULL) all ones until the checks ran, then the OR of the flags
 *   flags    NULL, or an array of at least users[userIndex].numEnrollments
 *            entries, one per recording: each is cleared, then receives the
 *            recording's flags
 *   quality  (may be NULL) the phrase quality 0 to 1 (0.5 until known)
 * 0x100 (poor_recordings) marks every recording when no usable phone string
 * was found. Returns 1, or 0 with the reason; the recordings analysed before
 * a failure stay cached. */
KVR_API int kvrUdtCheckEnrollments(kvrSession_t *session, kvrUdt_t *udt, kvrUser_t *users, uint16_t userIndex,
                                   uint64_t *summary, uint64_t *flags, float *quality);
/* Copies the value that check key (28 to 37) measured for each of the first
 * count recordings of the last check into values. count 0 returns 1 at once;
 * a count above the recordings of the last check is refused. */
KVR_API int kvrUdtCheckValueGet(kvrSession_t *session, kvrUdt_t *udt, int32_t key, float *values, uint16_t count);

/* Writes an enrolled trigger: search to searchFile (which then carries the
 * recogniser's spotting delay) and recog to recogFile, each only when its
 * name is given (both NULL: nothing is written, 1). Both stay the caller's.
 * Returns 1, or 0 with the reason; a failed search write leaves the
 * recogniser file unwritten. */
KVR_API int kvrUdtSaveToFile(kvrSession_t *session, kvrSearch_t *search, kvrRecog_t *recog, const char *searchFile,
                             const char *recogFile);
/* Progress of kvrUdtEnroll, handed to its callback: the callback and user
 * value as given, the step (0 before the first user, 1 after each user's tune
 * object, total at the end) and total (2). Returning 0 at step 0 or 1 stops
 * the enrollment: kvrUdtEnroll then returns 1 with no outputs. */
typedef struct kvrUdtProgress kvrUdtProgress_t;
typedef uint16_t (*kvrUdtProgressCallback)(const kvrUdtProgress_t *progress);
struct kvrUdtProgress {
  kvrUdtProgressCallback callback;
  uint64_t userValue;
  uint64_t step;
  uint64_t total;
  uint64_t reserved1; /* 0 */
  uint64_t reserved2; /* 0 */
};

/* Enrolls users[0 .. numUsers) (each checked with kvrUdtCheckEnrollments):
 * user i becomes subject i + 1 of the trigger recogniser's speaker object
 * (contrast subject i + 32768), with a tuned spotting search of its own
 * phrase, learned phone durations and an adapted network; the users'
 * searches and networks are joined into *search and *recog (each may be
 * NULL; the caller destroys what it receives). Users without recordings are
 * dropped from the cache and skipped. The enrolled recogniser's spotting
 * delay is in milliseconds: 15 with one enrolled user, else 250 (at least 90
 * when its paramA adjustment is on). Returns 1, or 0 with the reason; the
 * speaker object keeps what was trained before a failure. */
KVR_API int kvrUdtEnroll(kvrSession_t *session, kvrUdt_t *udt, uint16_t numUsers, kvrUser_t *users,
                         kvrSearch_t **search, kvrRecog_t **recog, uint64_t userValue,
                         kvrUdtProgressCallback callback);
/* Estimates a paramA offset and a verification threshold for users[user] (at
 * least 2 recordings, enrolled as kvrUdtEnroll needs): each recording is
 * left out in turn, the others enrolled alone, and the left-out one spotted;
 * *paramA = -(paramAScale x (lowest score - 2000)), *threshold =
 * thresholdScale x lowest verification score. Each fold is checked and
 * enrolled in a scratch cache slot past every cached user, whose subjects are
 * removed afterwards: the users' cache slots and subjects are left as they
 * were (the trigger recogniser keeps the last fold's combined network as the
 * start of its next combination). Fails when no left-out recording is
 * spotted. unused is not read. Returns 1, or 0 with the reason. */
KVR_API int kvrUdtEnrollEstimateParams(kvrSession_t *session, kvrUdt_t *udt, kvrUser_t *users, void *unused,
                                       uint16_t user, float *paramA, float *threshold, float paramAScale,
                                       float thresholdScale);

/* A tune object of one trigger phrase from recordings and candidate
 * pronunciations (count of each): the candidate that fits the recordings
 * best is chosen (*chosen, when given, its index; values, when given, count
 * entries, each a recording's enrollment-check flags (the bits of
 * kvrUdtCheckEnrollments) from the checks at their default thresholds against
 * the chosen pronunciation), the recordings become subject user and
 * contrast subject user + 32767 of recog's speaker object (amount contrast
 * frames; force stores them whatever their score) and the tune object's
 * in-vocabulary fields "invocab1", "invocab2", ... of phrase, spoken as one
 * word. levels, garbageValues, delay (not 0 or 65534; also set as recog's
 * spotting delay), memoryLimit and scoreOffset are kvrTuneCreate's. user
 * must be below 32767. Returns the object, or NULL with the reason. */
KVR_API kvrTune_t *kvrTuneCreateUDT(kvrSession_t *session, kvrRecog_t *recog, const char *const *pronunciations,
                                    const int16_t *const *recordings, const uint64_t *lengths, uint16_t count,
                                    uint16_t amount, uint16_t user, const char *word, const char *phrase,
                                    uint16_t levelCount, const int16_t *levels, uint16_t garbageCount,
                                    const uint16_t *garbageValues, uint16_t delay, int32_t memoryLimit,
                                    uint8_t force, uint64_t *chosen, uint64_t *values, float scoreOffset);

/* kvrSpeakerCombine, then kvrUdtSaveToFile of the new search and recogniser
 * to the two files (each only when named). The new recogniser is destroyed
 * either way; the new search is returned (the caller destroys it), or NULL
 * with the reason, nothing kept, when a step fails. */
KVR_API kvrSearch_t *kvrSpeakerCombineAndSaveToFile(kvrSession_t *session, kvrRecog_t *recog, kvrSearch_t *first,
                                                    kvrSearch_t *second, uint16_t subjectId, const char *searchFile,
                                                    const char *recogFile);
/* The same call under a second name. */
KVR_API int kvrRecogSearchSaveToFile(kvrSession_t *session, kvrSearch_t *search, kvrRecog_t *recog,
                                     const char *searchFile, const char *recogFile);
/* Writes the object's cache (at least one user checked) to path. */
KVR_API int kvrUdtCacheSaveToFile(kvrSession_t *session, kvrUdt_t *udt, const char *path);
/* Loads a cache file into an object whose cache was never used (a new one)
 * and writes each cached recording's audioSignature into users (numUsers
 * entries, at least as many as the file's users, each with at least as many
 * enrollments as its cached ones). Every record is checked before it is
 * used. Returns 1, or 0 with the reason. */
KVR_API int kvrUdtCacheLoadFromFile(kvrSession_t *session, kvrUser_t *users, uint16_t numUsers, kvrUdt_t *udt,
                                    const char *path);

#ifdef __cplusplus
}
#endif

#endif /* KVR_H */
