package com.vivovirude.zelvantrixsdk;

import com.vivovirude.zelvantrixsdk.platform.WaveAudioSource;
import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * The demo console over the native library: building recognition searches on
 * the device and recognising with them.
 *
 * <p>Every method takes a data directory: a path prefix that ends with a
 * separator, holding the acoustic model "nn_en_us_mfcc_16k_15_250_v5.1.1.raw",
 * the pronunciation model "lts_en_us_9.5.2b.raw", the vocabulary "names.txt",
 * the recording "call_person.wav" and the raw audio
 * "twelve_oclock_16khz.audio" (headerless 16-bit little-endian samples at
 * 16 kHz). The build methods save "names.raw", "time.raw" and
 * "incremental.raw" there, which the recognition methods load.
 *
 * <p>The native side prints its progress, results and failures through
 * {@link #asyncPrint}; override it to show them. The library must be loaded
 * first ({@code System.loadLibrary("kvr")}). A live handle belongs to one
 * thread at a time.
 */
public class Console {
    /** Builds "names.raw", a word-list search of the lines of "names.txt". */
    public native void buildList(String dataDir);

    /** Builds "time.raw", a grammar search for telling the time. */
    public native void buildGrammar(String dataDir);

    /** Builds "incremental.raw" by adding grammars to a search and removing one. */
    public native void buildIncremental(String dataDir);

    /** Recognises "call_person.wav" (any rate) with "names.raw" in one pipe call. */
    public native void recogList(String dataDir);

    /** Recognises "twelve_oclock_16khz.audio" with "time.raw", block by block. */
    public native void recogGrammar(String dataDir);

    /** Opens the live demo over "names.raw"; its handle, or 0 after a printed failure. */
    public native long recogPipeInit(String dataDir);

    /**
     * Recognises one live buffer: a direct buffer of 16-bit mono samples in
     * native byte order (at most 131070 bytes) at {@code sampleRate} Hz.
     * Returns 1 while the utterance goes on, and 2 once it ended: its results
     * are printed, "recorded.wav", "detected.wav" and the alignment files
     * "result_N_best.wrd" and ".phn" written into {@code dataDir}, and the
     * next utterance begins. Returns 0 after a printed failure, also for a
     * buffer or rate it refuses: the handle is gone then, pass it to no
     * further call, not even {@link #recogPipeClose}.
     */
    public native int recogPipePipe(long handle, ByteBuffer buffer, long sampleRate, String dataDir);

    /** Closes the live demo and frees its handle. */
    public native void recogPipeClose(long handle);

    /**
     * The speaker-verification demo on live audio from {@code audioSource}
     * (an object with {@code startRecording()}, {@code stopRecording()} and
     * {@code getBuffer()}, the last giving a direct buffer of native-order
     * 16-bit samples or null while none is ready): three recordings of
     * "hey computer" enrol the speaker, the enrolled recogniser and search
     * are saved and exported into {@code dataDir}, reloaded, and three test
     * utterances verified. 0 when the demo ran to the end, 1 on a failure
     * (written to the log only).
     */
    public native int SpeakerVerification(String dataDir, Object audioSource);

    /**
     * The user-defined-trigger demo on live audio from {@code audioSource}
     * (as for {@link #SpeakerVerification}): two users record a phrase of
     * their own three times each, the enrolled trigger is saved as
     * "mySearch.raw" and "myRecog.raw", exported, reloaded and tried on five
     * test utterances. 0 when the demo ran to the end, 1 after a printed
     * failure.
     */
    public native int udtsid(String dataDir, Object audioSource);

    /**
     * Opens the live speaker-identification demo for {@code users} users of
     * at most {@code recordings} recordings each; its handle, or 0 after a
     * printed failure.
     */
    public native long speakerIdentificationInit(short users, short recordings, String dataDir);

    /**
     * Pipes one direct buffer of native-order 16-bit samples (at most 131070
     * bytes) at {@code sampleRate} Hz: 2 when the trigger phrase was spotted
     * (call {@link #speakerIdentificationResult} next), 1 when not, 0 after a
     * printed failure: the handle is gone then, pass it to no further call.
     */
    public native int speakerIdentificationPipe(long handle, ByteBuffer buffer, long sampleRate);

    /**
     * The spotted utterance number {@code utterance} (counted from 0): the
     * first {@code users} x {@code enrollments} enrol the users in turn, the
     * last of them also trains every user; later ones are attributed to a
     * user. 1, or 0 after a printed failure (the handle is gone).
     */
    public native int speakerIdentificationResult(long handle, short utterance, short users, short enrollments);

    /** Closes the speaker-identification demo and frees its handle. */
    public native void speakerIdentificationClose(long handle);

    /** Receives every line the native side prints; by default standard output. */
    protected void asyncPrint(String line) {
        System.out.println(line);
    }

    /**
     * The audio source of the speaker demos run from {@link #main}: each
     * startRecording() plays the next WAVE file of the directory through a
     * {@link WaveAudioSource}; once the list is done nothing comes.
     */
    static final class Playlist {
        private final String dir;
        private final String[] files;
        private int played;
        private WaveAudioSource current;

        Playlist(String dir, String... files) {
            this.dir = dir;
            this.files = files.clone();
        }

        public void startRecording() throws IOException {
            current = played < files.length ? WaveAudioSource.fromWave(dir + files[played++], LIVE_BUFFER) : null;
            if (current != null) current.startRecording();
        }

        public void stopRecording() {
            if (current != null) current.stopRecording();
        }

        public ByteBuffer getBuffer() {
            return current != null && !current.finished() ? current.getBuffer() : null;
        }
    }

    /** Samples per live buffer of the recogPipe demo: 30 ms at 16 kHz. */
    private static final int LIVE_BUFFER = 480;

    /**
     * The live demo on "call_person.wav" through the WAVE-file audio source,
     * one buffer per call, until the first utterance ends or the file does.
     */
    void recogPipe(String dataDir) throws IOException {
        WaveAudioSource source = WaveAudioSource.fromWave(dataDir + "call_person.wav", LIVE_BUFFER);
        long h = recogPipeInit(dataDir);
        if (h == 0) return;
        source.startRecording();
        int r = 1;
        while (r == 1 && !source.finished()) r = recogPipePipe(h, source.getBuffer(), source.sampleRate(), dataDir);
        source.stopRecording();
        if (r != 0) recogPipeClose(h);
    }

    /**
     * The live speaker-identification demo on the directory's recordings
     * "sid_user1_1.wav" to "sid_user3_6.wav": the first three of each of the
     * three users enrol them, the other three are identified.
     */
    void speakerIdentification(String dataDir) throws IOException {
        final short users = 3, perUser = 3;
        long h = speakerIdentificationInit(users, perUser, dataDir);
        if (h == 0) return;
        short utterance = 0;
        for (int phase = 0; phase < 2; phase++) {
            for (int u = 1; u <= users; u++) {
                for (int n = 1; n <= perUser; n++) {
                    WaveAudioSource s = WaveAudioSource.fromWave(
                            dataDir + "sid_user" + u + "_" + (phase * perUser + n) + ".wav", LIVE_BUFFER);
                    s.startRecording();
                    while (!s.finished()) {
                        int r = speakerIdentificationPipe(h, s.getBuffer(), s.sampleRate());
                        if (r == 0) return;
                        if (r == 2 && speakerIdentificationResult(h, utterance++, users, perUser) == 0) return;
                    }
                }
            }
        }
        speakerIdentificationClose(h);
    }

    /**
     * Runs one demo:
     *
     * <pre>
     *   java -Djava.library.path=LIBDIR -cp kvr-android.jar com.vivovirude.zelvantrixsdk.Console DEMO DATADIR/
     * </pre>
     *
     * DEMO is buildList, buildGrammar, buildIncremental, recogList,
     * recogGrammar, recogPipe (the live demo on the WAVE-file audio source)
     * SpeakerVerification and udtsid (on the directory's speaker recordings,
     * one per recording the demo asks for) or speakerIdentification.
     */
    public static void main(String[] args) throws IOException {
        if (args.length != 2) {
            System.err.println("usage: Console buildList|buildGrammar|buildIncremental|recogList|recogGrammar|recogPipe|SpeakerVerification|udtsid"
                    + "|speakerIdentification"
                    + " DATADIR/");
            System.exit(2);
        }
        Console c = new Console();
        // Files are the directory text followed directly by their names.
        String dir = args[1].endsWith(java.io.File.separator) ? args[1] : args[1] + java.io.File.separator;
        Runnable demo;
        switch (args[0]) {
            case "buildList": demo = () -> c.buildList(dir); break;
            case "buildGrammar": demo = () -> c.buildGrammar(dir); break;
            case "buildIncremental": demo = () -> c.buildIncremental(dir); break;
            case "recogList": demo = () -> c.recogList(dir); break;
            case "recogGrammar": demo = () -> c.recogGrammar(dir); break;
            case "recogPipe": demo = null; break;
            case "speakerIdentification": demo = null; break;
            case "udtsid":
                demo = () -> c.udtsid(dir, new Playlist(dir, "udt_user1_1.wav", "udt_user1_2.wav", "udt_user1_3.wav",
                        "udt_user2_1.wav", "udt_user2_2.wav", "udt_user2_3.wav", "udt_user1_4.wav", "udt_user2_4.wav",
                        "udt_user1_5.wav", "udt_user2_5.wav"));
                break;
            case "SpeakerVerification":
                demo = () -> c.SpeakerVerification(dir, new Playlist(dir, "sv_enroll_1.wav", "sv_enroll_2.wav",
                        "sv_enroll_3.wav", "sv_test_other_phrase.wav", "sv_test_other_voice.wav", "sv_test_same.wav"));
                break;
            default:
                System.err.println("Console: unknown demo " + args[0]);
                System.exit(2);
                return;
        }
        System.loadLibrary("kvr");
        if (demo != null) demo.run();
        else if (args[0].equals("recogPipe")) c.recogPipe(dir);
        else c.speakerIdentification(dir);
    }
}
