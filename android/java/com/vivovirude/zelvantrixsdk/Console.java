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

    /** Receives every line the native side prints; by default standard output. */
    protected void asyncPrint(String line) {
        System.out.println(line);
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
     * Runs one demo:
     *
     * <pre>
     *   java -Djava.library.path=LIBDIR -cp kvr-android.jar com.vivovirude.zelvantrixsdk.Console DEMO DATADIR/
     * </pre>
     *
     * DEMO is buildList, buildGrammar, buildIncremental, recogList,
     * recogGrammar or recogPipe (the live demo on the WAVE-file audio source).
     */
    public static void main(String[] args) throws IOException {
        if (args.length != 2) {
            System.err.println("usage: Console buildList|buildGrammar|buildIncremental|recogList|recogGrammar|recogPipe"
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
            default:
                System.err.println("Console: unknown demo " + args[0]);
                System.exit(2);
                return;
        }
        System.loadLibrary("kvr");
        if (demo != null) demo.run();
        else c.recogPipe(dir);
    }
}
