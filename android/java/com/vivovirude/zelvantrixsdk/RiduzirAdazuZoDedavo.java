package com.vivovirude.zelvantrixsdk;

/**
 * Barge-in phrase spotter over the native library: open it with an
 * acoustic-model file and a prebuilt phrase-spotting search file, hand it every
 * captured buffer, and get back the text of each phrase spotted.
 *
 * <p>The native side prints its progress, result, level and failure lines
 * through {@link #asyncPrint}; override it to show them. The library must be
 * loaded first ({@code System.loadLibrary("kvr")}). A handle belongs to one
 * thread at a time.
 */
public class RiduzirAdazuZoDedavo {
    /**
     * Opens an engine. Returns its handle, or 0 when a file could not be
     * loaded (the reason is printed).
     */
    public native long phrasespotInit(String modelPath, String searchPath);

    /**
     * Spots in the first {@code count} samples of {@code samples} (16-bit
     * mono at the model's rate, at most 65535). Returns the spotted phrase,
     * with its score in {@code result[0]} and 0 in {@code result[1]} and
     * {@code result[2]} ({@code result} holds at least 3 elements), or null.
     * After a printed "Panic - recogPipe" or "Panic - kvrRecogResult" line the
     * handle is gone: pass it to no further call, not even
     * {@link #phrasespotClose}.
     */
    public native String phrasespotPipe(long handle, short[] samples, long count, int unused, float[] result);

    /** Closes an engine and frees its handle. */
    public native void phrasespotClose(long handle);

    /** Receives every line the engine prints; by default standard output. */
    protected void asyncPrint(String line) {
        System.out.println(line);
    }
}
