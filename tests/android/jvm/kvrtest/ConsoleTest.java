package kvrtest;

import static kvrtest.Checks.check;
import static kvrtest.Checks.checkEquals;
import static kvrtest.Checks.checkMatches;
import com.vivovirude.zelvantrixsdk.Console;
import com.vivovirude.zelvantrixsdk.platform.WaveAudioSource;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

/**
 * The demo console on the desktop JVM, one case per run:
 *
 * <pre>
 *   java kvrtest.ConsoleTest CASE LIBKVR PROBELIB CONSOLEDIR
 * </pre>
 *
 * CONSOLEDIR is the data directory make-console-dir wrote (build/console);
 * every case works on fresh copies of it. Exit status 0 when every check holds.
 */
public final class ConsoleTest {
    private static Path template;
    private static final List<Path> made = new ArrayList<>();

    static final String MODEL = "nn_en_us_mfcc_16k_15_250_v5.1.1.raw";
    static final String PRONUN = "lts_en_us_9.5.2b.raw";
    static final String AUDIO = "twelve_oclock_16khz.audio";
    static final String HEADER = "MillisecondsPerFrame: 1\nEND OF HEADER\n";
    static final String RESULT = " \\([0-9.-]+\\)";
    static final String RANGE = "Found speech from [0-9]+ to [0-9]+ ms";

    /** The console with its printed lines kept. */
    static final class Recorder extends Console {
        final List<String> lines = new ArrayList<>();

        @Override
        protected void asyncPrint(String line) {
            lines.add(line);
        }

        List<String> take() {
            List<String> out = new ArrayList<>(lines);
            lines.clear();
            return out;
        }
    }



    // ---- Data directories ----

    /** A fresh copy of the template; its text ends with the separator. */
    static String freshDir() throws IOException {
        Path d = Files.createTempDirectory("kvr-console-");
        made.add(d);
        try (DirectoryStream<Path> files = Files.newDirectoryStream(template)) {
            for (Path f : files) Files.copy(f, d.resolve(f.getFileName()));
        }
        return d.toString() + "/";
    }

    static void removeAll(Path d) throws IOException {
        if (!Files.exists(d)) return;
        try (Stream<Path> walk = Files.walk(d)) {
            for (Path p : (Iterable<Path>) walk.sorted(Comparator.reverseOrder())::iterator) Files.delete(p);
        }
    }

    static Path at(String dir, String name) {
        return Paths.get(dir + name);
    }

    static void copy(String dir, String from, String to) throws IOException {
        Files.copy(at(dir, from), at(dir, to), StandardCopyOption.REPLACE_EXISTING);
    }

    /** A directory with all three searches built. */
    static String builtDir() throws IOException {
        String dir = freshDir();
        Recorder c = new Recorder();
        c.buildList(dir);
        c.buildGrammar(dir);
        c.buildIncremental(dir);
        for (String s : new String[] {"names.raw", "time.raw", "incremental.raw"})
            check(Files.exists(at(dir, s)), s + " built: " + c.lines);
        return dir;
    }


    static ByteBuffer direct(short[] s) {
        ByteBuffer b = ByteBuffer.allocateDirect(2 * s.length).order(ByteOrder.nativeOrder());
        b.asShortBuffer().put(s);
        return b;
    }

    /** A 16-bit mono WAVE file. */
    static void writeWave(Path p, short[] s, int rate) throws IOException {
        ByteBuffer b = ByteBuffer.allocate(44 + 2 * s.length).order(ByteOrder.LITTLE_ENDIAN);
        b.putInt(0x46464952).putInt(36 + 2 * s.length).putInt(0x45564157);
        b.putInt(0x20746d66).putInt(16).putShort((short) 1).putShort((short) 1).putInt(rate).putInt(2 * rate)
                .putShort((short) 2).putShort((short) 16);
        b.putInt(0x61746164).putInt(2 * s.length);
        for (short x : s) b.putShort(x);
        Files.write(p, b.array());
    }

    static List<String> lines(String text) {
        List<String> out = new ArrayList<>();
        for (String l : text.split("\n", -1)) out.add(l);
        return out;
    }

    /** Lines from `from` on while they equal `word`; the index after them. */
    static int skip(List<String> lines, int from, String... words) {
        int i = from;
        while (i < lines.size() && Arrays.asList(words).contains(lines.get(i))) i++;
        return i;
    }

    // ---- Cases ----

    // The three searches: names.txt read as the reading rules say, every
    // search saved and loadable with the words it should hold.
    static void buildsSearches() throws IOException {
        String dir = freshDir();
        Recorder c = new Recorder();
        c.buildList(dir);
        List<String> got = c.take();

        // The expected words: names.txt's lines, line ends cut, the ones
        // shorter than two characters as read left out.
        String text = new String(Files.readAllBytes(at(dir, "names.txt")), StandardCharsets.UTF_8);
        List<String> words = new ArrayList<>();
        for (String l : text.split("(?<=\n)")) {
            if (l.length() >= 2) words.add(l.replaceAll("[\r\n]+$", ""));
        }
        checkEquals(21, words.size(), "words of names.txt");
        checkEquals("*nota", words.get(words.size() - 1), "last word");
        check(text.contains("\r\n") && text.contains("\n\n") && text.endsWith("\nx"), "names.txt's reading-rule lines");

        List<String> want = new ArrayList<>(Arrays.asList("Loading recognizer: " + MODEL,
                "Loading pronunciation model: " + PRONUN, "Reading vocab file: names.txt",
                "Generating pronunciations..."));
        for (int i = 0; i < words.size(); i++) {
            want.add(words.get(i));
            want.add(got.size() > 5 + 2 * i ? got.get(5 + 2 * i) : "?");
        }
        want.addAll(Arrays.asList("Compiling search...", "Saving search: names.raw", "Done"));
        checkEquals(want, got, "buildList lines");
        for (int i = 0; i < words.size() && 5 + 2 * i < got.size(); i++)
            checkMatches("\\. .*\\.", got.get(5 + 2 * i), "pronunciation of " + words.get(i));
        checkEquals(". .nota .", got.get(got.size() - 4), "pronunciation of *nota");

        List<String> listWords = new ArrayList<>();
        for (String w : words) listWords.add(w.replace(' ', '_'));
        String[] inList = BridgeProbe.searchWords(dir + MODEL, dir + "names.raw");
        check(inList != null, "names.raw loads");
        if (inList != null) {
            List<String> sorted = new ArrayList<>(Arrays.asList(inList));
            sorted.sort(null);
            listWords.sort(null);
            checkEquals(listWords, sorted, "names.raw words");
        }

        c.buildGrammar(dir);
        checkEquals(Arrays.asList("Loading recognizer: " + MODEL, "Loading pronunciation model: " + PRONUN,
                "Compiling search...", "Saving search: time.raw", "Done"), c.take(), "buildGrammar lines");
        String[] time = BridgeProbe.searchWords(dir + MODEL, dir + "time.raw");
        check(time != null && Arrays.asList(time).containsAll(Arrays.asList("twelve", "oclock", "noon", "midnight",
                "am", "pm", "thirty", "one", "eleven")), "time.raw words " + Arrays.toString(time));

        c.buildIncremental(dir);
        checkEquals(Arrays.asList("Loading recognizer: " + MODEL, "Loading pronunciation model: " + PRONUN,
                "Saving search: incremental.raw", "Done"), c.take(), "buildIncremental lines");
        String[] incremental = BridgeProbe.searchWords(dir + MODEL, dir + "incremental.raw");
        check(incremental != null && Arrays.asList(incremental).containsAll(Arrays.asList("call", "John", "Smith",
                "Mary", "Johnson", "at", "cell", "home", "work")), "incremental.raw words " + Arrays.toString(incremental));
    }

    static List<String> listOpening(boolean converted) {
        List<String> l = new ArrayList<>(Arrays.asList("Reading wavefile: call_person.wav", "Loading recognizer: " + MODEL,
                "Loading search: names.raw", "Initializing recognizer..."));
        if (converted) l.add("Converted samplerate");
        l.addAll(Arrays.asList("Speech detection and wave recognition...", "Speech detected", "Recognition result..."));
        return l;
    }

    static List<String> grammarBody(Recorder c, String dir, String what) {
        c.recogGrammar(dir);
        List<String> got = c.take();
        List<String> opening = Arrays.asList("Loading recognizer: " + MODEL, "Loading search: time.raw",
                "Initializing recognizer...", "Recognizing...");
        check(got.size() >= 4 && got.subList(0, 4).equals(opening), what + " opening: " + got);
        return got.size() >= 4 ? got.subList(4, got.size()) : got;
    }

    // recogList names the person at 16 kHz and from the 8 kHz copy;
    // recogGrammar gives "twelve oclock" first, reports the truncated file as
    // such, drops an odd last byte and leaves its loop on a read error.
    static void recognisesFiles() throws IOException {
        String dir = builtDir();
        Recorder c = new Recorder();
        for (boolean slow : new boolean[] {false, true}) {
            if (slow) copy(dir, "call_person_8khz.wav", "call_person.wav");
            c.recogList(dir);
            List<String> got = c.take();
            List<String> want = listOpening(slow);
            int n = want.size();
            check(got.size() >= n + 3 && got.subList(0, n).equals(want), "recogList lines " + got);
            if (got.size() < n + 3) continue;
            checkMatches(RANGE, got.get(n), "speech range");
            checkMatches("Result 1: call_Mary_Johnson" + RESULT, got.get(n + 1), "first result at " + (slow ? 8 : 16) + " kHz");
            for (int i = n + 1; i < got.size() - 1; i++)
                checkMatches("Result " + (i - n) + ": .*" + RESULT, got.get(i), "result line");
            checkEquals("Done", got.get(got.size() - 1), "last line");
        }

        List<String> whole = grammarBody(c, dir, "twelve oclock");
        int i = skip(whole, 0, "quiet");
        check(i > 0, "quiet blocks before the speech");
        int j = skip(whole, i, "speech");
        check(j > i, "speech blocks");
        check(whole.size() >= j + 5, "grammar lines " + whole);
        if (whole.size() >= j + 5) {
            checkEquals("done", whole.get(j), "block state at the end of speech");
            checkEquals("Speech detected", whole.get(j + 1), "final state");
            checkMatches(RANGE, whole.get(j + 2), "speech range");
            checkMatches("Result 1: twelve oclock" + RESULT, whole.get(j + 3), "result 1");
            checkEquals("Done", whole.get(whole.size() - 1), "last line");
        }

        Files.write(at(dir, AUDIO), new byte[] {0x7f}, StandardOpenOption.APPEND);
        checkEquals(whole, grammarBody(c, dir, "odd byte"), "the odd last byte is dropped");

        copy(dir, "truncated_16khz.audio", AUDIO);
        List<String> cut = grammarBody(c, dir, "truncated");
        i = skip(cut, 0, "quiet", "speech");
        check(i > 0 && cut.get(i - 1).equals("speech"), "speech blocks up to the end: " + cut);
        check(cut.size() >= i + 3, "truncated lines " + cut);
        if (cut.size() >= i + 3) {
            checkEquals("Truncated speech", cut.get(i), "final state");
            checkMatches(RANGE, cut.get(i + 1), "speech range");
            checkMatches("Result 1: .*" + RESULT, cut.get(i + 2), "a result");
        }

        Files.delete(at(dir, AUDIO));
        Files.createDirectory(at(dir, AUDIO));
        checkEquals(Arrays.asList("Failed to read audio file: " + AUDIO, "No speech detected", "No recognition result",
                "Done"), grammarBody(c, dir, "unreadable"), "unreadable audio");
    }

    /** Pipes the source's buffers until an outcome other than 1 or the end. */
    static int feed(Recorder c, long h, WaveAudioSource source, String dir) {
        int r = 1;
        source.startRecording();
        while (r == 1 && !source.finished()) r = c.recogPipePipe(h, source.getBuffer(), source.sampleRate(), dir);
        source.stopRecording();
        return r;
    }

    // recogPipe* over native-order direct buffers: the states per buffer,
    // the results with their audio and alignment files, a time-out without
    // speech, an empty buffer, and a converted 8 kHz source.
    static void recognisesLive() throws IOException {
        String dir = builtDir();
        Recorder c = new Recorder();
        long h = c.recogPipeInit(dir);
        check(h != 0, "recogPipeInit " + c.lines);
        checkEquals(Arrays.asList("Loading recognizer: " + MODEL, "Loading search: names.raw", "Setting parameters...",
                "Initializing recognizer..."), c.take(), "opening lines");
        checkEquals(2, feed(c, h, WaveAudioSource.fromWave(dir + "call_person.wav", 480), dir), "utterance finished");
        List<String> got = c.take();
        int i = skip(got, 0, "quiet");
        check(i > 0, "quiet buffers");
        int j = skip(got, i, "sound");
        check(j > i, "sound buffers");
        check(got.size() >= j + 8, "live lines " + got);
        if (got.size() >= j + 8) {
            checkEquals("end-of-speech", got.get(j), "state at the end");
            checkMatches(RANGE, got.get(j + 1), "speech range");
            checkEquals("Recognition results...", got.get(j + 2), "results line");
            checkMatches("Result 1: call_Mary_Johnson" + RESULT, got.get(j + 3), "first result");
            int k = j + 3;
            for (int n = 1; k < got.size(); n++, k += 5) {
                check(k + 4 < got.size(), "result " + n + " lines");
                if (k + 4 >= got.size()) break;
                checkMatches("Result " + n + ": .*" + RESULT, got.get(k), "result " + n);
                checkEquals("word alignment:", got.get(k + 1), "word alignment line");
                checkEquals("phoneme alignment:", got.get(k + 3), "phoneme alignment line");
                for (String[] a : new String[][] {{"wrd", got.get(k + 2)}, {"phn", got.get(k + 4)}}) {
                    Path p = at(dir, "result_" + n + "_best." + a[0]);
                    byte[] bytes = Files.readAllBytes(p);
                    checkEquals(HEADER + a[1], new String(bytes, StandardCharsets.UTF_8), p.getFileName().toString());
                    checkEquals(38, HEADER.length(), "header bytes");
                }
            }
        }
        for (String w : new String[] {"recorded.wav", "detected.wav"}) {
            WaveAudioSource s = WaveAudioSource.fromWave(dir + w, 160);
            checkEquals(16000, s.sampleRate(), w + " rate");
            check(!s.finished(), w + " holds samples");
        }

        // 21 s of silence: no speech within the 20 s allowed.
        int r = 1;
        for (int s = 0; s < 21 && r == 1; s++) r = c.recogPipePipe(h, direct(new short[16000]), 16000, dir);
        checkEquals(2, r, "time-out ends the utterance");
        got = c.take();
        check(got.size() >= 2 && got.get(got.size() - 2).equals("timeout: silence")
                && got.get(got.size() - 1).equals("No recognition result"), "time-out lines " + got);

        checkEquals(1, c.recogPipePipe(h, ByteBuffer.allocateDirect(0), 16000, dir), "empty buffer");
        checkEquals(Arrays.asList("no audio data"), c.take(), "empty buffer line");
        c.recogPipeClose(h);
        checkEquals(Arrays.asList("Done"), c.take(), "close");

        h = c.recogPipeInit(dir);
        c.take();
        checkEquals(2, feed(c, h, WaveAudioSource.fromWave(dir + "call_person_8khz.wav", 240), dir), "8 kHz utterance");
        got = c.take();
        checkEquals("Converted samplerate: 8000 -> 16000", got.isEmpty() ? null : got.get(0), "conversion line");
        boolean named = false;
        for (String l : got) named |= l.matches("Result 1: call_Mary_Johnson" + RESULT);
        check(named, "8 kHz result " + got);
        c.recogPipeClose(h);
    }

    // ---- The texts and labels, in one table ----

    /** How a row prepares its directory before the demo runs. */
    interface Prepare {
        void apply(String dir) throws IOException;
    }

    static Prepare remove(String name) {
        return d -> Files.delete(at(d, name));
    }

    static Prepare directory(String name) {
        return d -> {
            Files.deleteIfExists(at(d, name));
            Files.createDirectory(at(d, name));
        };
    }

    static Prepare corrupt(String name) {
        return d -> Files.write(at(d, name), Arrays.copyOf(Files.readAllBytes(at(d, name)), 10));
    }

    static Prepare write(String name, String text) {
        return d -> Files.write(at(d, name), text.getBytes(StandardCharsets.UTF_8));
    }

    static final Prepare NOTHING = d -> {};

    static String cannotOpen(String call, String dir, String name) {
        return call + " failed: Could not open file \"" + dir + name + "\"";
    }

    /** Runs a demo; for the live one, the call recording until a result other than 1, or `rate` instead. */
    static List<String> run(String demo, String dir, long rate) throws IOException {
        Recorder c = new Recorder();
        switch (demo) {
            case "buildList": c.buildList(dir); break;
            case "buildGrammar": c.buildGrammar(dir); break;
            case "buildIncremental": c.buildIncremental(dir); break;
            case "recogList": c.recogList(dir); break;
            case "recogGrammar": c.recogGrammar(dir); break;
            case "recogPipeInit": check(c.recogPipeInit(dir) == 0, "recogPipeInit fails"); break;
            case "recogPipe": {
                long h = c.recogPipeInit(dir);
                check(h != 0, "recogPipeInit " + c.lines);
                int r = rate == 0 ? feed(c, h, WaveAudioSource.fromWave(dir + "call_person.wav", 480), dir)
                        : c.recogPipePipe(h, direct(new short[rate == 8000 ? 65535 : 320]), rate, dir);
                checkEquals(0, r, "the live demo fails");
                break;
            }
            default: throw new IllegalArgumentException(demo);
        }
        return c.lines;
    }

    // Every state text of every column (through the console's own table),
    // and every failure label a test can provoke with its panic line.
    static void textsAndLabels() throws IOException {
        String[][] states = {
            // state, recogList final, recogGrammar per block, recogGrammar final, recogPipePipe per buffer
            {"0", "No speech detected", "quiet", "No speech detected", "quiet"},
            {"1", "Time out--No speech detected", "silence", "Time out -- not speech detected", "timeout: silence"},
            {"2", "Truncated speech", "speech", "Truncated speech", "sound"},
            {"3", "Speech detected", "done", "Speech detected", "end-of-speech"},
            {"4", "Too much speech", "maxrec", "Too much speech", "timeout: maxrecord"},
            {"5", "Non speech sound detected", "ignore", "Non speech sound detected", "ignored"},
            {"6", null, null, null, "no audio data"},
            {"7", null, null, null, "other"},
        };
        for (String[] row : states)
            for (int col = 0; col < 4; col++)
                checkEquals(row[col + 1], BridgeProbe.stateText(col, Integer.parseInt(row[0])),
                        "state " + row[0] + " column " + col);

        String built = builtDir();
        final String any = null;  // an engine reason of any non-empty text
        Object[][] rows = {
            // demo, start from a built directory, preparation, last line (the panic's label and reason)
            {"buildList", false, remove(MODEL), "recogCreateFromFile", "M:kvrRecogCreateFromFile"},
            {"buildGrammar", false, remove(MODEL), "kvrRecogCreateFromFile", "M:kvrRecogCreateFromFile"},
            {"buildIncremental", false, remove(MODEL), "recogCreateFromFile", "M:kvrRecogCreateFromFile"},
            {"buildList", false, remove(PRONUN), "pronunCreateFromFile", any},
            {"buildGrammar", false, remove(PRONUN), "pronunCreateFromFile", any},
            {"buildIncremental", false, remove(PRONUN), "pronunCreateFromFile", any},
            {"buildList", false, remove("names.txt"), "names.txt", "Could not open file"},
            {"buildList", false, write("names.txt", "\n"), "searchCreateFromList", any},
            {"buildList", false, directory("names.raw"), "searchSaveToFile", any},
            {"buildGrammar", false, directory("time.raw"), "kvrSearchSaveToFile", any},
            {"buildIncremental", false, directory("incremental.raw"), "searchSaveToFile", any},
            {"recogList", false, NOTHING, "Missing file: Use 'BuildList' Sample to create file: names.raw", ""},
            {"recogList", true, remove("call_person.wav"), "kvrWaveFromFile", "Failed to load wavefile"},
            {"recogList", true, remove(MODEL), "kvrRecogCreateFromFile", "M:kvrRecogCreateFromFile"},
            {"recogList", true, corrupt("names.raw"), "kvrSearchCreateFromFile", any},
            {"recogList", true, (Prepare) d -> writeWave(at(d, "call_person.wav"), new short[80000], 16000),
                "kvrRecogPipe", any},
            {"recogGrammar", false, NOTHING, "Missing data file: Use 'BuildGrammar' Sample to create file:time.raw", ""},
            {"recogGrammar", true, remove(MODEL), "recogCreateFromFile", "M:kvrRecogCreateFromFile"},
            {"recogGrammar", true, corrupt("time.raw"), "searchCreateFromFile", any},
            {"recogGrammar", true, remove(AUDIO), "Failed to open audio file: " + AUDIO, ""},
            {"recogPipeInit", false, NOTHING, null, "Missing data file: Use 'BuildList' Sample to create file: names.raw"},
            {"recogPipeInit", true, remove(MODEL), "kvrRecogCreateFromFile", "M:kvrRecogCreateFromFile"},
            {"recogPipeInit", true, corrupt("names.raw"), "kvrSearchCreateFromFile", any},
            {"recogPipe", true, directory("result_1_best.wrd"), "-Opening word alignment file", ""},
            {"recogPipe", true, directory("recorded.wav"), "-kvrWaveSaveToFile Recorded", any},
            {"recogPipe", true, directory("detected.wav"), "-kvrWaveSaveToFile Detected", any},
            {"recogPipe:1", true, NOTHING, "-recogSampleConvert", ""},
            {"recogPipe:8000", true, NOTHING, "-recogPipe", any},
        };
        for (Object[] row : rows) {
            String[] demo = ((String) row[0]).split(":");
            String dir = freshDir();
            if ((Boolean) row[1]) {
                for (String f : new String[] {"names.raw", "time.raw", "incremental.raw"})
                    Files.copy(at(built, f), at(dir, f), StandardCopyOption.REPLACE_EXISTING);
            }
            ((Prepare) row[2]).apply(dir);
            List<String> got = run(demo[0], dir, demo.length > 1 ? Long.parseLong(demo[1]) : 0);
            String last = got.isEmpty() ? null : got.get(got.size() - 1);
            String label = (String) row[3];
            String reason = (String) row[4];
            String what = row[0] + " after " + row[3];
            if (label == null) {
                checkEquals(reason, last, what);
                continue;
            }
            // The live flow's failures end without the two line feeds.
            boolean live = label.startsWith("-");
            String head = "Panic - " + (live ? label.substring(1) : label) + ": ";
            String tail = live ? "" : "\n\n";
            if (reason == null) {
                check(last != null && last.startsWith(head) && last.endsWith(tail)
                        && last.length() > head.length() + tail.length(), what + ": " + last);
            } else if (reason.startsWith("M:")) {
                checkEquals(head + cannotOpen(reason.substring(2), dir, MODEL) + tail, last, what);
            } else {
                checkEquals(head + reason + tail, last, what);
            }
            // A failed build writes no search (the unwritable ones are directories).
            if (demo[0].startsWith("build"))
                for (String f : new String[] {"names.raw", "time.raw", "incremental.raw"})
                    check(!Files.isRegularFile(at(dir, f)), what + ": no " + f);
        }
    }

    // The live demo's refusals: each prints its panic line, destroys the
    // handle and returns 0.
    static void refusesBadBuffers() throws IOException {
        String dir = builtDir();
        Object[][] cases = {
            {null, 16000L, dir, "no direct buffer"},
            {ByteBuffer.allocate(320), 16000L, dir, "buffer capacity below 0"},
            {ByteBuffer.allocateDirect(131072), 16000L, dir, "buffer of more than 131070 bytes"},
            {ByteBuffer.allocateDirect(320), 0L, dir, "sample rate outside 1 .. 4294967295"},
            {ByteBuffer.allocateDirect(320), -16000L, dir, "sample rate outside 1 .. 4294967295"},
            {ByteBuffer.allocateDirect(320), 4294967296L, dir, "sample rate outside 1 .. 4294967295"},
            {ByteBuffer.allocateDirect(320), 16000L, null, "missing data directory"},
        };
        for (Object[] k : cases) {
            Recorder c = new Recorder();
            long h = c.recogPipeInit(dir);
            check(h != 0, "recogPipeInit");
            c.take();
            checkEquals(0, c.recogPipePipe(h, (ByteBuffer) k[0], (Long) k[1], (String) k[2]), "refused: " + k[3]);
            checkEquals(Arrays.asList("Panic - recogPipePipe: " + k[3]), c.take(), "refusal line");
        }
        Recorder c = new Recorder();
        checkEquals(0, c.recogPipePipe(0, ByteBuffer.allocateDirect(320), 16000, dir), "no handle");
        checkEquals(Arrays.asList("Panic - recogPipePipe: no handle"), c.take(), "no handle line");
        long h = c.recogPipeInit(dir);
        c.take();
        checkEquals(1, c.recogPipePipe(h, ByteBuffer.allocateDirect(131070), 16000, dir), "the largest buffer");
        checkEquals(1, c.recogPipePipe(h, ByteBuffer.allocateDirect(3), 16000, dir), "an odd byte is dropped");
        checkEquals(Arrays.asList("quiet", "quiet"), c.take(), "no conversion line at the model's rate");
        c.recogPipeClose(h);
    }

    // ---- The speaker demos ----

    static final String TRIGGER_MODEL = "trigger_hey_computer_am.raw";
    static final String ENROLLED_SEARCH = "trigger_hey_computer_enrolled_search.raw";
    static final String ENROLLED_NET = "trigger_hey_computer_enrolled_am.raw";

    /** The samples of a WAVE file of the directory. */
    static short[] samplesOf(String dir, String name) throws IOException {
        WaveAudioSource s = WaveAudioSource.fromWave(dir + name, 1 << 20);
        s.startRecording();
        return toShorts(s.getBuffer());
    }

    static short[] toShorts(ByteBuffer b) {
        return Checks.toShorts(b);
    }

    /**
     * A scripted audio source: each startRecording() begins the next
     * recording of the playlist. Its buffers come after five that the
     * bridge must take as nothing captured: null, empty, 3 bytes, heap-backed
     * and over 131070 bytes; then 480 samples at a time, then null. Call
     * number throwAt of startRecording (from 1; 0: never) throws.
     */
    public static final class Scripted {
        final List<short[]> playlist = new ArrayList<>();
        int throwAt;
        int starts, stops;
        private final List<ByteBuffer> queue = new ArrayList<>();
        private boolean recording;

        public void startRecording() {
            if (++starts == throwAt) throw new IllegalStateException("no microphone");
            recording = true;
            queue.clear();
            if (starts > playlist.size()) return;
            short[] s = playlist.get(starts - 1);
            queue.addAll(Arrays.asList(null, ByteBuffer.allocateDirect(0), ByteBuffer.allocateDirect(3),
                    ByteBuffer.allocate(960).order(ByteOrder.nativeOrder()), ByteBuffer.allocateDirect(131072)));
            for (int at = 0; at < s.length; at += 480)
                queue.add(direct(Arrays.copyOfRange(s, at, Math.min(s.length, at + 480))));
        }

        public void stopRecording() {
            stops++;
            recording = false;
        }

        public ByteBuffer getBuffer() {
            return recording && !queue.isEmpty() ? queue.remove(0) : null;
        }
    }

    /** Little-endian 16-bit words of a file. */
    static int word(String dir, String name, int index) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(at(dir, name))).order(ByteOrder.LITTLE_ENDIAN);
        return b.getShort(2 * index) & 0xffff;
    }

    // The verification demo on synthesised held-out voices: three recordings
    // enrol the voice (through buffers the bridge must skip), the enrolled
    // pair is saved, reloads and is exported; another phrase, another voice
    // and the enrolled voice give their outcomes. A startRecording that
    // throws ends the demo with the exception pending for the caller.
    static void speakerVerification() throws IOException {
        String dir = freshDir();
        Recorder c = new Recorder();
        Scripted audio = new Scripted();
        for (String f : new String[] {"sv_enroll_1.wav", "sv_enroll_2.wav", "sv_enroll_3.wav",
                "sv_test_other_phrase.wav", "sv_test_other_voice.wav", "sv_test_same.wav"})
            audio.playlist.add(samplesOf(dir, f));
        checkEquals(0, c.SpeakerVerification(dir, audio), "the demo runs to the end: " + c.lines);
        checkEquals(6, audio.starts, "recordings asked for");
        checkEquals("Initializing audio...", c.lines.isEmpty() ? null : c.lines.get(0), "first line");
        checkEquals("Done", c.lines.isEmpty() ? null : c.lines.get(c.lines.size() - 1), "last line");
        List<String> outcomes = new ArrayList<>();
        for (String l : c.lines)
            if (l.startsWith("USER ") || l.startsWith("WORD REJECTED") || l.equals("No recognition result"))
                outcomes.add(l);
        checkEquals(3, outcomes.size(), "outcomes " + outcomes);
        if (outcomes.size() == 3) {
            check(outcomes.get(0).equals("No recognition result") || outcomes.get(0).startsWith("USER REJECTED "),
                    "another phrase: " + outcomes.get(0));
            // The enrolled search scores with the enrolled voice's network:
            // another voice is not even spotted.
            check(outcomes.get(1).equals("No recognition result") || outcomes.get(1).startsWith("USER REJECTED "),
                    "another voice: " + outcomes.get(1));
            check(outcomes.get(2).startsWith("USER ACCEPTED "), "the enrolled voice: " + outcomes.get(2));
        }
        for (int n = 1; n <= 3; n++) {
            WaveAudioSource w = WaveAudioSource.fromWave(dir + "user1_enroll" + n + ".wav", 160);
            checkEquals(16000, w.sampleRate(), "enrollment " + n + " rate");
        }
        check(BridgeProbe.searchWords(dir + ENROLLED_NET, dir + ENROLLED_SEARCH) != null, "the enrolled pair reloads");
        checkEquals(36, word(dir, "myEmbeddedSearch.bin", 0), "search image format");
        check((word(dir, "myEmbeddedSearch.bin", 1) & 0x80) != 0, "search image flag");
        int net = word(dir, "myEmbeddedRecog.bin", 0);
        check(net == 14 || net == 16, "network image layout " + net);

        Recorder t = new Recorder();
        Scripted thrower = new Scripted();
        thrower.throwAt = 1;
        boolean thrown = false;
        try {
            t.SpeakerVerification(freshDir(), thrower);
        } catch (IllegalStateException e) {
            thrown = e.getMessage().equals("no microphone");
        }
        check(thrown, "startRecording's exception reaches the caller");
    }

    // The trigger demo: two users enrol "open sesame" and "turn the lights on" (with
    // buffers the bridge must skip), each is named in new recordings, the
    // other voice saying the first phrase is not, and the outputs reload.
    static void triggerDemo() throws IOException {
        String dir = freshDir();
        Recorder c = new Recorder();
        Scripted audio = new Scripted();
        for (String f : new String[] {"udt_user1_1.wav", "udt_user1_2.wav", "udt_user1_3.wav", "udt_user2_1.wav",
                "udt_user2_2.wav", "udt_user2_3.wav", "udt_user1_4.wav", "udt_user2_4.wav", "udt_user1_5.wav",
                "udt_user2_5.wav", "udt_cross.wav"})
            audio.playlist.add(samplesOf(dir, f));
        checkEquals(0, c.udtsid(dir, audio), "the demo runs to the end: " + c.lines);
        List<String> results = new ArrayList<>();
        for (String l : c.lines)
            if (l.startsWith("Result: ") || l.equals("No recognition result") || l.startsWith("ACCEPTED")
                    || l.startsWith("REJECTED"))
                results.add(l);
        checkEquals(Arrays.asList("Result: user1", "ACCEPTED user1\n", "Result: user2", "ACCEPTED user2\n",
                "Result: user1", "ACCEPTED user1\n", "Result: user2", "ACCEPTED user2\n", "No recognition result"),
                results, "test outcomes");
        check(BridgeProbe.searchWords(dir + "myRecog.raw", dir + "mySearch.raw") != null, "the enrolled trigger reloads");
        checkEquals(36, word(dir, "myEmbeddedSearch.bin", 0), "search image format");
        for (int u = 1; u <= 2; u++)
            for (int n = 1; n <= 3; n++)
                checkEquals(16000, WaveAudioSource.fromWave(dir + "user" + u + "_enroll" + n + ".wav", 160).sampleRate(),
                        "enrollment " + u + "/" + n);
    }

    // Live identification driven from Java: three users enrol with three
    // recordings each, then at least 8 of 9 held-out recordings name their
    // speaker; refused arguments print their line and end the handle.
    static void speakerIdentification() throws IOException {
        String dir = freshDir();
        Recorder c = new Recorder();
        long h = c.speakerIdentificationInit((short) 3, (short) 3, dir);
        check(h != 0, "speakerIdentificationInit " + c.lines);
        c.take();
        short utterance = 0;
        int right = 0;
        List<String> heard = new ArrayList<>();
        for (int phase = 0; phase < 2 && h != 0; phase++) {
            for (int u = 1; u <= 3; u++) {
                for (int n = 1; n <= 3; n++) {
                    short[] s = samplesOf(dir, "sid_user" + u + "_" + (phase * 3 + n) + ".wav");
                    int spots = 0;
                    for (int at = 0; at < s.length; at += 480) {
                        int r = c.speakerIdentificationPipe(h, direct(Arrays.copyOfRange(s, at,
                                Math.min(s.length, at + 480))), 16000);
                        if (r == 2) {
                            spots++;
                            checkEquals(1, c.speakerIdentificationResult(h, utterance++, (short) 3, (short) 3),
                                    "result " + c.lines);
                        }
                    }
                    String line = null;
                    for (String l : c.take()) if (l.startsWith("USER ")) line = l;
                    if (phase == 0) checkEquals(1, spots, "enrollment " + u + "/" + n + " spotted");
                    else {
                        heard.add(u + ": " + line);
                        if (spots == 1 && line != null && line.startsWith("USER " + u + " (score=")) right++;
                    }
                }
            }
        }
        System.out.println("identification: " + right + " of 9 named right " + heard);
        check(right >= 8, "at least 8 of 9 named right: " + heard);
        c.speakerIdentificationClose(h);
        checkEquals(Arrays.asList("Done"), c.take(), "close");

        Object[][] refusals = {
            {null, 16000L, "Panic - speakerIdentificationPipe: no direct buffer"},
            {ByteBuffer.allocate(320), 16000L, "Panic - speakerIdentificationPipe: buffer capacity below 0"},
            {ByteBuffer.allocateDirect(131072), 16000L,
                "Panic - speakerIdentificationPipe: buffer of more than 131070 bytes"},
            {ByteBuffer.allocateDirect(320), -1L, "Panic - speakerIdentificationPipe: sample rate outside 1 .. 4294967295"},
        };
        for (Object[] k : refusals) {
            long g = c.speakerIdentificationInit((short) 2, (short) 3, dir);
            c.take();
            checkEquals(0, c.speakerIdentificationPipe(g, (ByteBuffer) k[0], (Long) k[1]), "refused " + k[2]);
            checkEquals(Arrays.asList((String) k[2]), c.take(), "refusal line");
        }
        short[][] results = {{-1, 2, 3}, {0, 0, 3}, {0, -5, 3}, {0, 2, 0}};
        for (short[] k : results) {
            long g = c.speakerIdentificationInit((short) 2, (short) 3, dir);
            c.take();
            checkEquals(0, c.speakerIdentificationResult(g, k[0], k[1], k[2]), "refused " + Arrays.toString(k));
            List<String> got = c.take();
            check(got.size() == 1 && got.get(0).startsWith("Panic - speakerIdentificationResult: "), "refusal " + got);
        }
        checkEquals(0L, c.speakerIdentificationInit((short) 0, (short) 3, dir), "no users");
        checkEquals(Arrays.asList("Panic - speakerIdentificationInit: number of users outside 1 .. 65533\n\n"), c.take(),
                "no users line");
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 4) {
            System.err.println("usage: ConsoleTest CASE LIBKVR PROBELIB CONSOLEDIR");
            System.exit(2);
        }
        System.load(args[1]);
        System.load(args[2]);
        template = Paths.get(args[3]);
        try {
            switch (args[0]) {
                case "builds-searches": buildsSearches(); break;
                case "recognises-files": recognisesFiles(); break;
                case "recognises-live": recognisesLive(); break;
                case "texts-and-labels": textsAndLabels(); break;
                case "refuses-bad-buffers": refusesBadBuffers(); break;
                case "speaker-verification": speakerVerification(); break;
                case "speaker-identification": speakerIdentification(); break;
                case "trigger-demo": triggerDemo(); break;
                default:
                    System.err.println("unknown case " + args[0]);
                    System.exit(2);
            }
        } finally {
            for (Path d : made) removeAll(d);
        }
        Checks.finish();
    }
}
