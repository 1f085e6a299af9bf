package kvrtest;

import static kvrtest.Checks.check;
import static kvrtest.Checks.checkEquals;
import static kvrtest.Checks.toShorts;
import com.vivovirude.zelvantrixsdk.RiduzirAdazuZoDedavo;
import com.vivovirude.zelvantrixsdk.platform.WaveAudioSource;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;

/**
 * The Java binding on the desktop JVM, one case per run:
 *
 * <pre>
 *   java kvrtest.JvmTest CASE LIBKVR PROBELIB MODELDIR DATADIR
 * </pre>
 *
 * LIBKVR is the shipped native library, PROBELIB the bridge probe, MODELDIR
 * models/tone and DATADIR tests/data. Exit status 0 when every check holds.
 */
public final class JvmTest {
    private static String modelDir;
    private static String dataDir;

    /** The engine with its printed lines kept. */
    static final class Console extends RiduzirAdazuZoDedavo {
        final List<String> lines = new ArrayList<>();

        @Override
        protected void asyncPrint(String line) {
            lines.add(line);
        }

        List<String> starting(String prefix) {
            List<String> out = new ArrayList<>();
            for (String l : lines) if (l.startsWith(prefix)) out.add(l);
            return out;
        }
    }

    /** An object without the bridge's methods. */
    static final class Bare {}

    /** Prints and captures, but throws from the first line. */
    static final class Throwing {
        final List<String> lines = new ArrayList<>();

        void asyncPrint(String line) {
            lines.add(line);
            throw new IllegalStateException("asyncPrint failed");
        }

        void startRecording() {
            throw new IllegalStateException("no microphone");
        }

        void stopRecording() {}
    }

    /** Hands out one prepared buffer per getBuffer() call. */
    static final class Fixed {
        final ByteBuffer buffer;

        Fixed(ByteBuffer buffer) {
            this.buffer = buffer;
        }

        ByteBuffer getBuffer() {
            return buffer;
        }
    }


    static String model() {
        return modelDir + "/acoustic.raw";
    }

    static String spotSearch() {
        return modelDir + "/spot-abc.raw";
    }

    static List<String> opening(String model, String search) {
        return Arrays.asList("QuorvelWakeUpEngine version : RiduzirAdazuZoDedavo_v0.5 RMS",
                "Loading recognizer: " + model, "Loading pre-built search: " + search, "Setting parameters...",
                "Initializing recognizer...");
    }


    // The sample recording through the capture stand-in, 10 ms per buffer,
    // with capture stopped and started again in the middle: each phrase of the
    // truth spotted once, 100 ms plus the front end's lag after its end, with
    // its result line and score.
    static void spotsTheSample() throws IOException {
        Console c = new Console();
        long h = c.phrasespotInit(model(), spotSearch());
        check(h != 0, "phrasespotInit: " + c.lines);
        checkEquals(opening(model(), spotSearch()), c.lines, "opening lines");
        WaveAudioSource source = WaveAudioSource.fromWave(modelDir + "/sample.wav", 160);
        check(BridgeProbe.startRecord(source) == 1, "startRecord");
        List<String> spots = new ArrayList<>();
        List<Float> scores = new ArrayList<>();
        List<Long> reportedAt = new ArrayList<>();
        long piped = 0;
        float[] result = {-1f, -1f, -1f};
        int buffers = 0;
        while (!source.finished()) {
            if (++buffers == 250) {
                // Capture stopped for a while between the first two phrases:
                // empty buffers, then the samples go on where they stopped.
                check(BridgeProbe.stopRecord(source) == 1, "stopRecord");
                for (int i = 0; i < 5; i++) {
                    short[] none = toShorts(source.getBuffer());
                    checkEquals(0, none.length, "nothing captured while stopped");
                    checkEquals(null, c.phrasespotPipe(h, none, 0, 0, result), "empty buffer");
                }
                check(BridgeProbe.startRecord(source) == 1, "startRecord again");
            }
            short[] s = toShorts(source.getBuffer());
            String text = c.phrasespotPipe(h, s, s.length, 0, result);
            piped += s.length;
            if (text != null) {
                spots.add(text);
                scores.add(result[0]);
                reportedAt.add(piped);
                check(result[1] == 0f && result[2] == 0f, "result elements 1 and 2: " + Arrays.toString(result));
            }
        }
        check(BridgeProbe.stopRecord(source) == 1, "stopRecord");
        check(source.getBuffer().capacity() == 0, "nothing captured after the stop");

        List<String> truth = Files.readAllLines(Paths.get(modelDir, "sample.txt"));
        checkEquals(truth.size(), spots.size(), "spots " + spots);
        List<String> results = new ArrayList<>();
        for (int i = 0; i < Math.min(truth.size(), spots.size()); i++) {
            String[] t = truth.get(i).trim().split(" ");
            checkEquals(t[2], spots.get(i), "spot " + i);
            double latencyMs = reportedAt.get(i) / 16.0 - Double.parseDouble(t[1]);
            check(latencyMs >= 100.0 && latencyMs <= 200.0, "spot " + i + " reported " + latencyMs + " ms after its end");
            results.add(String.format(Locale.ROOT, "***RESULT=%s score=%f", spots.get(i), scores.get(i)));
        }
        checkEquals(results, c.starting("***RESULT="), "result lines");
        checkEquals((int) (piped / 1600), c.starting("Quorvel Aduio Input RMS : ").size(), "level lines");
        c.phrasespotClose(h);
        checkEquals("Done", c.lines.get(c.lines.size() - 1), "last line");
    }

    static short[] alternating(int n, short v) {
        short[] s = new short[n];
        for (int i = 0; i < n; i++) s[i] = (short) ((i % 2) == 0 ? v : -v);
        return s;
    }

    // The first engine opened while the meter is free owns it; closing frees it.
    static void meterBelongsToTheFirstEngine() {
        Console first = new Console();
        Console second = new Console();
        long a = first.phrasespotInit(model(), spotSearch());
        long b = second.phrasespotInit(model(), spotSearch());
        check(a != 0 && b != 0, "open");
        float[] r = new float[3];
        short[] tenth = alternating(1600, (short) 100);
        second.phrasespotPipe(b, tenth, 1600, 0, r);
        first.phrasespotPipe(a, tenth, 800, 0, r);
        checkEquals(0, first.starting("Quorvel Aduio").size(), "no line before 1600 samples");
        first.phrasespotPipe(a, tenth, 800, 0, r);
        checkEquals(Arrays.asList("Quorvel Aduio Input RMS : -52"), first.starting("Quorvel Aduio"), "owner's line");
        checkEquals(0, second.starting("Quorvel Aduio").size(), "second engine's lines");
        first.phrasespotClose(a);
        Console third = new Console();
        long c = third.phrasespotInit(model(), spotSearch());
        third.phrasespotPipe(c, new short[1600], 1600, 0, r);
        checkEquals(Arrays.asList("Quorvel Aduio Input RMS : -92"), third.starting("Quorvel Aduio"), "next owner's line");
        second.phrasespotClose(b);
        third.phrasespotClose(c);
    }

    // Failed opens print the panic line and return 0.
    static void refusesBadFiles() {
        String missing = dataDir + "/no-such.raw";
        Console c = new Console();
        checkEquals(0L, c.phrasespotInit(model(), missing), "missing search");
        List<String> want = new ArrayList<>(opening(model(), missing).subList(0, 3));
        want.add("Panic - kvrSearchCreateFromFile: kvrSearchCreateFromFile failed: Could not open file \"" + missing
                + "\"\n\n");
        checkEquals(want, c.lines, "missing search lines");

        c = new Console();
        checkEquals(0L, c.phrasespotInit(missing, spotSearch()), "missing model");
        checkEquals("Panic - kvrRecogCreateFromFile: kvrRecogCreateFromFile failed: Could not open file \"" + missing
                + "\"\n\n", c.lines.get(c.lines.size() - 1), "missing model line");

        c = new Console();
        checkEquals(0L, c.phrasespotInit(null, spotSearch()), "null path");
        checkEquals("Panic - phrasespotInit: missing file path\n\n", c.lines.get(c.lines.size() - 1), "null path line");
    }

    // Arguments the engine cannot take are refused; it stays open.
    static void refusesBadBuffers() {
        Console c = new Console();
        long h = c.phrasespotInit(model(), spotSearch());
        short[] s = new short[100];
        checkEquals(null, c.phrasespotPipe(h, s, 101, 0, new float[3]), "count beyond the array");
        checkEquals("Panic - phrasespotPipe: sample count outside the array", last(c), "count line");
        checkEquals(null, c.phrasespotPipe(h, s, -1, 0, new float[3]), "negative count");
        checkEquals("Panic - phrasespotPipe: sample count outside the array", last(c), "negative count line");
        checkEquals(null, c.phrasespotPipe(h, null, 10, 0, new float[3]), "null samples");
        checkEquals("Panic - phrasespotPipe: sample count outside the array", last(c), "null samples line");
        checkEquals(null, c.phrasespotPipe(h, s, 100, 0, new float[2]), "short result");
        checkEquals("Panic - phrasespotPipe: result array holds fewer than 3 elements", last(c), "short result line");
        checkEquals(null, c.phrasespotPipe(h, s, 100, 0, null), "null result");
        short[] big = new short[65536];
        checkEquals(null, c.phrasespotPipe(h, big, big.length, 0, new float[3]), "too many samples");
        checkEquals("Panic - phrasespotPipe: more than 65535 samples in one buffer", last(c), "too many line");
        checkEquals(null, c.phrasespotPipe(h, big, 65535, 0, new float[3]), "the largest buffer");
        checkEquals(null, c.phrasespotPipe(0, s, 100, 0, new float[3]), "no engine");
        checkEquals("Panic - phrasespotPipe: no engine", last(c), "no engine line");
        c.phrasespotClose(h);
        checkEquals("Done", last(c), "close");
    }

    static String last(Console c) {
        return c.lines.isEmpty() ? null : c.lines.get(c.lines.size() - 1);
    }

    // The bridge's calls into Java: printing, capture control and buffers.
    static void bridgeCallsIntoJava() {
        BridgeProbe.takeLog();
        Console c = new Console();
        BridgeProbe.disp(c, "hello");
        checkEquals(Arrays.asList("hello"), c.lines, "disp");
        checkEquals(Arrays.asList("4/VORAZuruzuz: hello"), Arrays.asList(BridgeProbe.takeLog()), "disp log");

        // UTF-8 of the engine's texts reaches Java as the characters it means;
        // bytes that mean none become '?'.
        c.lines.clear();
        BridgeProbe.dispBytes(c, new byte[] {(byte) 0xf0, (byte) 0x9f, (byte) 0x98, (byte) 0x80, 'a'});
        BridgeProbe.dispBytes(c, new byte[] {(byte) 0xc3, (byte) 0xa9, (byte) 0xe2, (byte) 0x82, (byte) 0xac});
        BridgeProbe.dispBytes(c, new byte[] {'a', (byte) 0xff, 'b', (byte) 0xe2, (byte) 0x82});
        checkEquals(Arrays.asList("\uD83D\uDE00a", "\u00e9\u20ac", "a?b??"), c.lines, "texts as characters");
        BridgeProbe.takeLog();

        // No asyncPrint: the line still reaches the log, and no exception.
        BridgeProbe.disp(new Bare(), "to the log only");
        checkEquals(Arrays.asList("4/VORAZuruzuz: to the log only"), Arrays.asList(BridgeProbe.takeLog()), "bare log");

        c.lines.clear();
        BridgeProbe.dispRepeated(c, 2000);
        checkEquals(1, c.lines.size(), "dispv lines");
        checkEquals(1022, c.lines.get(0).length(), "dispv length");
        String[] log = BridgeProbe.takeLog();
        check(log.length == 1 && log[0].equals("4/VORAZuruzuz: " + c.lines.get(0)), "dispv log");

        // An asyncPrint that throws: the exception reaches the Java caller, and
        // the second line of the same native call goes to the log alone.
        Throwing t = new Throwing();
        try {
            BridgeProbe.dispTwice(t, "first", "second");
            check(false, "the asyncPrint exception is lost");
        } catch (IllegalStateException e) {
            checkEquals("asyncPrint failed", e.getMessage(), "asyncPrint exception");
        }
        checkEquals(Arrays.asList("first"), t.lines, "lines after the exception");
        checkEquals(Arrays.asList("4/VORAZuruzuz: first", "4/VORAZuruzuz: second"), Arrays.asList(BridgeProbe.takeLog()),
                "log after the exception");

        // Capture control.
        WaveAudioSource source = new WaveAudioSource(new short[] {1, 2, 3, 4, 5}, 16000, 2);
        checkEquals(1, BridgeProbe.startRecord(source), "startRecord");
        checkEquals(1, BridgeProbe.stopRecord(source), "stopRecord");
        checkEquals(0, BridgeProbe.takeLog().length, "nothing logged");
        checkEquals(0, BridgeProbe.startRecord(new Bare()), "startRecord without the method");
        checkEquals(0, BridgeProbe.stopRecord(new Bare()), "stopRecord without the method");
        checkEquals(Arrays.asList("4/VORAZuruzuz: startRecording() method not found.",
                "4/VORAZuruzuz: stopRecording() method not found."), Arrays.asList(BridgeProbe.takeLog()),
                "method-not-found lines");
        try {
            checkEquals(0, BridgeProbe.startRecord(new Throwing()), "throwing startRecording");
            check(false, "the startRecording exception is lost");
        } catch (IllegalStateException e) {
            checkEquals("no microphone", e.getMessage(), "startRecording exception");
        }
        checkEquals(Arrays.asList("4/VORAZuruzuz: Exception occurred in calling startRecording()"),
                Arrays.asList(BridgeProbe.takeLog()), "exception line");

        // Buffers: the next samples of the source, a private copy.
        checkEquals(0L, BridgeProbe.nextBuffer(source), "nothing before the start");
        BridgeProbe.startRecord(source);
        long b = BridgeProbe.nextBuffer(source);
        check(b != 0, "first buffer");
        checkEquals("[1, 2]", Arrays.toString(BridgeProbe.bufferSamples(b)), "first buffer samples");
        BridgeProbe.nukeBuffer(b);
        b = BridgeProbe.nextBuffer(source);
        checkEquals("[3, 4]", Arrays.toString(BridgeProbe.bufferSamples(b)), "second buffer samples");
        BridgeProbe.nukeBuffer(b);
        b = BridgeProbe.nextBuffer(source);
        checkEquals("[5]", Arrays.toString(BridgeProbe.bufferSamples(b)), "last buffer samples");
        BridgeProbe.nukeBuffer(b);
        checkEquals(0L, BridgeProbe.nextBuffer(source), "nothing once all is out");

        ByteBuffer direct = ByteBuffer.allocateDirect(320).order(ByteOrder.nativeOrder());
        for (int i = 0; i < 160; i++) direct.putShort(2 * i, (short) (i - 80));
        b = BridgeProbe.nextBuffer(new Fixed(direct));
        short[] want = toShorts(direct.duplicate());
        direct.putShort(0, (short) 12345);
        short[] got = BridgeProbe.bufferSamples(b);
        check(got != null && got.length == 160 && Arrays.equals(want, got), "320-byte buffer copied");
        BridgeProbe.nukeBuffer(b);
        checkEquals(0L, BridgeProbe.nextBuffer(new Fixed(ByteBuffer.allocateDirect(0))), "empty buffer");
        checkEquals(0L, BridgeProbe.nextBuffer(new Fixed(ByteBuffer.allocateDirect(3))), "odd buffer");
        checkEquals(0L, BridgeProbe.nextBuffer(new Fixed(ByteBuffer.allocate(320))), "heap buffer");
        checkEquals(0L, BridgeProbe.nextBuffer(new Fixed(null)), "null buffer");
        checkEquals(0, BridgeProbe.takeLog().length, "no usable buffer is not an error");
        checkEquals(0L, BridgeProbe.nextBuffer(new Fixed(ByteBuffer.allocateDirect(131072))), "too big a buffer");
        checkEquals(Arrays.asList("4/VORAZuruzuz: getBuffer() returned more than 65535 samples."),
                Arrays.asList(BridgeProbe.takeLog()), "too big a buffer line");
        b = BridgeProbe.nextBuffer(new Fixed(ByteBuffer.allocateDirect(131070)));
        checkEquals(65535, BridgeProbe.bufferSamples(b).length, "the largest buffer");
        BridgeProbe.nukeBuffer(b);
        checkEquals(0L, BridgeProbe.nextBuffer(new Bare()), "getBuffer without the method");
        checkEquals(Arrays.asList("4/VORAZuruzuz: getBuffer() method not found."), Arrays.asList(BridgeProbe.takeLog()),
                "getBuffer line");

        short[] s = {1, -2, 3};
        checkEquals(1600, BridgeProbe.checkEndian(1600, s), "checkEndian value");
        checkEquals("[1, -2, 3]", Arrays.toString(s), "checkEndian samples");
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 5) {
            System.err.println("usage: JvmTest CASE LIBKVR PROBELIB MODELDIR DATADIR");
            System.exit(2);
        }
        System.load(args[1]);
        System.load(args[2]);
        modelDir = args[3];
        dataDir = args[4];
        switch (args[0]) {
            case "spots-the-sample": spotsTheSample(); break;
            case "meter-belongs-to-the-first-engine": meterBelongsToTheFirstEngine(); break;
            case "refuses-bad-files": refusesBadFiles(); break;
            case "refuses-bad-buffers": refusesBadBuffers(); break;
            case "bridge-calls-into-java": bridgeCallsIntoJava(); break;
            default:
                System.err.println("unknown case " + args[0]);
                System.exit(2);
        }
        Checks.finish();
    }
}
