package kvrtest;

/** The bridge's native calls, one by one (bridge_probe.cpp). */
final class BridgeProbe {
    private BridgeProbe() {}

    /** Log lines since the last call, as "priority/tag: text". */
    static native String[] takeLog();

    static native void disp(Object console, String text);

    /** disp of the bytes as the engine's text. */
    static native void dispBytes(Object console, byte[] text);

    static native void dispTwice(Object console, String first, String second);

    /** dispv of count copies of 'x'. */
    static native void dispRepeated(Object console, int count);

    static native int startRecord(Object source);

    static native int stopRecord(Object source);

    /** audioGetNextBuffer as a handle, 0 for none. */
    static native long nextBuffer(Object source);

    static native short[] bufferSamples(long buffer);

    static native void nukeBuffer(long buffer);

    static native int checkEndian(int value, short[] samples);

    /** The console's wording of a pipe state in a column (0 to 3), or null. */
    static native String stateText(int column, int state);

    /** The words of a search file loaded for a model, or null when it does not load. */
    static native String[] searchWords(String model, String search);
}
