--
-- PostgreSQL database dump
--


-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

SET default_tablespace = '';

SET default_table_access_method = heap;

--
-- Name: deleted_reports; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.deleted_reports (
    id bigint NOT NULL,
    slug text NOT NULL,
    deleted_ns bigint NOT NULL
);


--
-- Name: deleted_reports_id_seq; Type: SEQUENCE; Schema: public; Owner: -
--

CREATE SEQUENCE public.deleted_reports_id_seq
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;


--
-- Name: deleted_reports_id_seq; Type: SEQUENCE OWNED BY; Schema: public; Owner: -
--

ALTER SEQUENCE public.deleted_reports_id_seq OWNED BY public.deleted_reports.id;


--
-- Name: reports; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.reports (
    id bigint NOT NULL,
    slug text NOT NULL,
    received_ns bigint NOT NULL,
    client_addr text NOT NULL,
    host text NOT NULL,
    chip text NOT NULL,
    model text NOT NULL,
    distribution text NOT NULL,
    kernel text NOT NULL,
    logical_cores bigint NOT NULL,
    physical_cores bigint NOT NULL,
    memory_bytes bigint NOT NULL,
    version text NOT NULL,
    generated_ns bigint NOT NULL,
    has_warnings boolean NOT NULL,
    single_core_fp_gflops double precision,
    all_core_fp_gflops double precision,
    all_core_int_gops double precision,
    copy_mib_s double precision,
    triad_mib_s double precision,
    pointer_chase_ns double precision,
    sequential_write_mib_s double precision,
    sequential_read_mib_s double precision,
    random_read_us double precision,
    sync_write_us double precision,
    gpu_device_copy_gb_s double precision,
    gpu_upload_gb_s double precision,
    gpu_download_gb_s double precision,
    ai_fp32_tflops double precision,
    ai_tf32_tflops double precision,
    ai_fp16_tflops double precision,
    ai_bf16_tflops double precision,
    ai_int8_tops double precision,
    body bytea NOT NULL,
    single_core_fp_gflops_spread double precision,
    all_core_fp_gflops_spread double precision,
    all_core_int_gops_spread double precision,
    copy_mib_s_spread double precision,
    triad_mib_s_spread double precision,
    pointer_chase_ns_spread double precision,
    sequential_write_mib_s_spread double precision,
    sequential_read_mib_s_spread double precision,
    random_read_us_spread double precision,
    sync_write_us_spread double precision,
    gpu_device_copy_gb_s_spread double precision,
    gpu_upload_gb_s_spread double precision,
    gpu_download_gb_s_spread double precision,
    ai_fp32_tflops_spread double precision,
    ai_tf32_tflops_spread double precision,
    ai_fp16_tflops_spread double precision,
    ai_bf16_tflops_spread double precision,
    ai_int8_tops_spread double precision,
    unlisted boolean DEFAULT false NOT NULL,
    delete_hash text
);


--
-- Name: reports_id_seq; Type: SEQUENCE; Schema: public; Owner: -
--

CREATE SEQUENCE public.reports_id_seq
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;


--
-- Name: reports_id_seq; Type: SEQUENCE OWNED BY; Schema: public; Owner: -
--

ALTER SEQUENCE public.reports_id_seq OWNED BY public.reports.id;


--
-- Name: schema_version; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.schema_version (
    version integer NOT NULL
);


--
-- Name: webhook_outbox; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.webhook_outbox (
    id bigint NOT NULL,
    slug text NOT NULL,
    figure text NOT NULL,
    kind text NOT NULL,
    receiver text NOT NULL,
    body text NOT NULL,
    created_ns bigint NOT NULL,
    next_ns bigint NOT NULL,
    attempts bigint DEFAULT 0 NOT NULL,
    state text DEFAULT 'pending'::text NOT NULL,
    done_ns bigint,
    last_error text DEFAULT ''::text NOT NULL
);


--
-- Name: webhook_outbox_id_seq; Type: SEQUENCE; Schema: public; Owner: -
--

CREATE SEQUENCE public.webhook_outbox_id_seq
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1;


--
-- Name: webhook_outbox_id_seq; Type: SEQUENCE OWNED BY; Schema: public; Owner: -
--

ALTER SEQUENCE public.webhook_outbox_id_seq OWNED BY public.webhook_outbox.id;


--
-- Name: deleted_reports id; Type: DEFAULT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.deleted_reports ALTER COLUMN id SET DEFAULT nextval('public.deleted_reports_id_seq'::regclass);


--
-- Name: reports id; Type: DEFAULT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.reports ALTER COLUMN id SET DEFAULT nextval('public.reports_id_seq'::regclass);


--
-- Name: webhook_outbox id; Type: DEFAULT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.webhook_outbox ALTER COLUMN id SET DEFAULT nextval('public.webhook_outbox_id_seq'::regclass);


--
-- Data for Name: deleted_reports; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.deleted_reports VALUES (1, 'd7xq2kpm4hna', 1790010800123456789);


--
-- Data for Name: reports; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.reports VALUES (1, 'kv7h44u273nj', 1790000000123456789, '192.0.2.17', 'bench-01', 'AMD Ryzen 9 7950X', 'Example Board', 'Debian GNU/Linux 12 (bookworm)', '6.1.0-18-amd64', 16, 8, 34359738368, '2026.09.07-2', 1789898707250000000, false, 40, 300, 200, 50000, 48000, 90, 1500, 2500, 80.5, 900.25, 401.5, 25.25, 24.125, 25.5, 51.25, 110.75, 108.5, 220.125, '\x7b226e616d65223a22746f7276616e65222c2276657273696f6e223a22323032362e30392e30372d32222c2267656e6572617465645f6174223a22323032362d30392d32305431303a30353a30372e32355a222c226475726174696f6e5f7365636f6e6473223a36312e352c22706c6174666f726d223a7b22686f73746e616d65223a2262656e63682d3031222c226f73223a226c696e7578222c2261726368223a22616d643634222c22646973747269627574696f6e223a2244656269616e20474e552f4c696e75782031322028626f6f6b776f726d29222c226d6f64656c223a224578616d706c6520426f617264222c2263686970223a22414d442052797a656e2039203739353058222c226c6f676963616c5f636f726573223a31362c22706879736963616c5f636f726573223a382c226d656d6f72795f6279746573223a33343335393733383336382c226b65726e656c223a22362e312e302d31382d616d643634222c2267707573223a5b224e5649444941204765466f726365205254582034303730225d2c22776f726b696e675f6469726563746f7279223a222f64617461227d2c22637075223a7b2273696e676c655f636f72655f66705f67666c6f7073223a34302c22616c6c5f636f72655f66705f67666c6f7073223a3330302c22616c6c5f636f72655f696e745f676f7073223a3230302c22776f726b657273223a31362c226b65726e656c223a22617678322d666d61222c22696e74656765725f6b65726e656c223a22617678322d696e74222c226475726174696f6e5f7365636f6e6473223a31307d2c226d656d6f7279223a7b22636f70795f6d69625f73223a35303030302c2274726961645f6d69625f73223a34383030302c22706f696e7465725f63686173655f6e73223a39302c226275666665725f6279746573223a3236383433353435362c22776f726b657273223a31362c226d6574686f64223a226e6174697665222c226475726174696f6e5f7365636f6e6473223a32307d2c226469736b223a7b2270617468223a222f64617461222c2266696c655f73697a655f6279746573223a3236383433353435362c2273657175656e7469616c5f77726974655f6d69625f73223a313530302c2273657175656e7469616c5f726561645f6d69625f73223a323530302c2272616e646f6d5f726561645f7573223a38302e352c2273796e635f77726974655f7573223a3930302e32352c2263616368655f627970617373223a224f5f444952454354222c226469726563745f696f223a747275652c226475726174696f6e5f7365636f6e6473223a31327d2c22696f223a7b22736f75726365223a227379736673222c2273746f726167655f627573223a224e564d65222c22696e7465726661636573223a5b7b226e616d65223a2245746865726e6574222c22636f756e74223a312c22676270735f6d6178223a322e352c2264657461696c223a22656e70357330227d5d7d2c22677075223a7b22617661696c61626c65223a747275652c226261636b656e64223a2276756c6b616e222c22646576696365223a224e5649444941204765466f726365205254582034303730222c226465766963655f74797065223a226469736372657465222c226170695f76657273696f6e223a22312e332e323830222c22617070726f785f67666c6f7073223a32303030302c226465766963655f636f70795f67625f73223a3430312e352c2275706c6f61645f67625f73223a32352e32352c22646f776e6c6f61645f67625f73223a32342e3132352c226475726174696f6e5f7365636f6e6473223a337d2c226169223a7b22617661696c61626c65223a747275652c226261636b656e64223a2263756461222c22646576696365223a224e5649444941204765466f726365205254582034303730222c22636f6d707574655f6361706162696c697479223a22382e39222c22637564615f76657273696f6e223a2231322e34222c2267656d6d5f6e223a383139322c2267656d6d223a5b7b22707265636973696f6e223a2266703332222c2274666c6f7073223a32352e352c22697465726174696f6e73223a31307d2c7b22707265636973696f6e223a2274663332222c2274666c6f7073223a35312e32352c22697465726174696f6e73223a31307d2c7b22707265636973696f6e223a2266703136222c2274666c6f7073223a3131302e37352c22697465726174696f6e73223a32307d2c7b22707265636973696f6e223a2262663136222c2274666c6f7073223a3130382e352c22697465726174696f6e73223a32307d2c7b22707265636973696f6e223a22696e7438222c2274666c6f7073223a3232302e3132352c22697465726174696f6e73223a32307d5d7d7d', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, false, '67dd6fbdcd0d8e34fc2ef25b545c20c046e6bf6af64f65035c876c2d9be73812');
INSERT INTO public.reports VALUES (2, '4yvpmmmvgemu', 1790003600123456789, '2001:db8::7', 'Zürich "lab" <7>', 'Intel(R) Xeon(R) Gold 6338', 'Board, rev. 2', 'Fedora Linux 41 (Workstation Edition)', '6.1.0-18-amd64', 16, 8, 34359738368, '2026.09.07-2', 1789902307250000000, true, 40, 300, 200, 50000, NULL, 90, 1500, 2500, 80.5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '\x7b226e616d65223a22746f7276616e65222c2276657273696f6e223a22323032362e30392e30372d32222c2267656e6572617465645f6174223a22323032362d30392d32305431313a30353a30372e32355a222c226475726174696f6e5f7365636f6e6473223a36312e352c22706c6174666f726d223a7b22686f73746e616d65223a225ac3bc72696368205c226c61625c22205c7530303363375c7530303365222c226f73223a226c696e7578222c2261726368223a22616d643634222c22646973747269627574696f6e223a224665646f7261204c696e75782034312028576f726b73746174696f6e2045646974696f6e29222c226d6f64656c223a22426f6172642c207265762e2032222c2263686970223a22496e74656c2852292058656f6e28522920476f6c642036333338222c226c6f676963616c5f636f726573223a31362c22706879736963616c5f636f726573223a382c226d656d6f72795f6279746573223a33343335393733383336382c226b65726e656c223a22362e312e302d31382d616d643634222c22776f726b696e675f6469726563746f7279223a222f64617461227d2c22637075223a7b2273696e676c655f636f72655f66705f67666c6f7073223a34302c22616c6c5f636f72655f66705f67666c6f7073223a3330302c22616c6c5f636f72655f696e745f676f7073223a3230302c22776f726b657273223a31362c226b65726e656c223a22617678322d666d61222c22696e74656765725f6b65726e656c223a22617678322d696e74222c226475726174696f6e5f7365636f6e6473223a31307d2c226d656d6f7279223a7b22636f70795f6d69625f73223a35303030302c2274726961645f6d69625f73223a302c22706f696e7465725f63686173655f6e73223a39302c226275666665725f6279746573223a3236383433353435362c22776f726b657273223a31362c226d6574686f64223a226e6174697665222c226475726174696f6e5f7365636f6e6473223a32307d2c226469736b223a7b2270617468223a222f64617461222c2266696c655f73697a655f6279746573223a3236383433353435362c2273657175656e7469616c5f77726974655f6d69625f73223a313530302c2273657175656e7469616c5f726561645f6d69625f73223a323530302c2272616e646f6d5f726561645f7573223a38302e352c2273796e635f77726974655f7573223a302c2263616368655f627970617373223a224f5f444952454354222c226469726563745f696f223a747275652c226475726174696f6e5f7365636f6e6473223a31327d2c22696f223a7b22736f75726365223a227379736673222c2273746f726167655f627573223a224e564d65222c22696e7465726661636573223a5b7b226e616d65223a2245746865726e6574222c22636f756e74223a312c22676270735f6d6178223a322e352c2264657461696c223a22656e70357330227d5d7d2c227761726e696e6773223a5b226469736b2062656e63686d61726b3a2064697265637420492f4f20726566757365643b20706167652063616368652064726f7070656420696e7374656164225d7d', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, false, '1bbbb05434d4eebac1644f851fff76eae904f1dd563a0b99a8e978a05c57a68d');
INSERT INTO public.reports VALUES (3, 'rrlkvwb5p7qt', 1790007200123456789, '10.1.2.3', 'bench-01', 'AMD Ryzen 9 7950X', 'Example Board', 'Debian GNU/Linux 12 (bookworm)', '6.1.0-18-amd64', 16, 8, 4611686018427387904, '2026.09.07-2', 1789905907250000000, false, 40, 300, 200, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '\x7b226e616d65223a22746f7276616e65222c2276657273696f6e223a22323032362e30392e30372d32222c2267656e6572617465645f6174223a22323032362d30392d32305431323a30353a30372e32355a222c226475726174696f6e5f7365636f6e6473223a36312e352c22706c6174666f726d223a7b22686f73746e616d65223a2262656e63682d3031222c226f73223a226c696e7578222c2261726368223a22616d643634222c22646973747269627574696f6e223a2244656269616e20474e552f4c696e75782031322028626f6f6b776f726d29222c226d6f64656c223a224578616d706c6520426f617264222c2263686970223a22414d442052797a656e2039203739353058222c226c6f676963616c5f636f726573223a31362c22706879736963616c5f636f726573223a382c226d656d6f72795f6279746573223a343631313638363031383432373338373930342c226b65726e656c223a22362e312e302d31382d616d643634222c22776f726b696e675f6469726563746f7279223a222f64617461227d2c22637075223a7b2273696e676c655f636f72655f66705f67666c6f7073223a34302c22616c6c5f636f72655f66705f67666c6f7073223a3330302c22616c6c5f636f72655f696e745f676f7073223a3230302c22776f726b657273223a31362c226b65726e656c223a22617678322d666d61222c22696e74656765725f6b65726e656c223a22617678322d696e74222c226475726174696f6e5f7365636f6e6473223a31307d2c226d656d6f7279223a7b22636f70795f6d69625f73223a302c2274726961645f6d69625f73223a302c22706f696e7465725f63686173655f6e73223a302c226275666665725f6279746573223a302c22776f726b657273223a302c226475726174696f6e5f7365636f6e6473223a307d2c226469736b223a7b2270617468223a22222c2266696c655f73697a655f6279746573223a302c2273657175656e7469616c5f77726974655f6d69625f73223a302c2273657175656e7469616c5f726561645f6d69625f73223a302c2272616e646f6d5f726561645f7573223a302c2273796e635f77726974655f7573223a302c226469726563745f696f223a66616c73652c226475726174696f6e5f7365636f6e6473223a307d2c22696f223a7b22736f75726365223a227379736673222c2273746f726167655f627573223a224e564d65222c22696e7465726661636573223a5b7b226e616d65223a2245746865726e6574222c22636f756e74223a312c22676270735f6d6178223a322e352c2264657461696c223a22656e70357330227d5d7d7d', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, false, '6c6868ee32322083132b325c2f7ebbbf1d0c56767f8087770fd32afc682a9a4f');


--
-- Data for Name: schema_version; Type: TABLE DATA; Schema: public; Owner: -
--

INSERT INTO public.schema_version VALUES (7);


--
-- Data for Name: webhook_outbox; Type: TABLE DATA; Schema: public; Owner: -
--



--
-- Name: deleted_reports_id_seq; Type: SEQUENCE SET; Schema: public; Owner: -
--

SELECT pg_catalog.setval('public.deleted_reports_id_seq', 1, true);


--
-- Name: reports_id_seq; Type: SEQUENCE SET; Schema: public; Owner: -
--

SELECT pg_catalog.setval('public.reports_id_seq', 3, true);


--
-- Name: webhook_outbox_id_seq; Type: SEQUENCE SET; Schema: public; Owner: -
--

SELECT pg_catalog.setval('public.webhook_outbox_id_seq', 1, false);


--
-- Name: deleted_reports deleted_reports_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.deleted_reports
    ADD CONSTRAINT deleted_reports_pkey PRIMARY KEY (id);


--
-- Name: deleted_reports deleted_reports_slug_key; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.deleted_reports
    ADD CONSTRAINT deleted_reports_slug_key UNIQUE (slug);


--
-- Name: reports reports_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.reports
    ADD CONSTRAINT reports_pkey PRIMARY KEY (id);


--
-- Name: reports reports_slug_key; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.reports
    ADD CONSTRAINT reports_slug_key UNIQUE (slug);


--
-- Name: webhook_outbox webhook_outbox_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.webhook_outbox
    ADD CONSTRAINT webhook_outbox_pkey PRIMARY KEY (id);


--
-- Name: webhook_outbox webhook_outbox_slug_figure_kind_receiver_key; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.webhook_outbox
    ADD CONSTRAINT webhook_outbox_slug_figure_kind_receiver_key UNIQUE (slug, figure, kind, receiver);


--
-- Name: reports_by_ai_bf16_tflops; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_ai_bf16_tflops ON public.reports USING btree (ai_bf16_tflops, received_ns, id);


--
-- Name: reports_by_ai_fp16_tflops; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_ai_fp16_tflops ON public.reports USING btree (ai_fp16_tflops, received_ns, id);


--
-- Name: reports_by_ai_fp32_tflops; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_ai_fp32_tflops ON public.reports USING btree (ai_fp32_tflops, received_ns, id);


--
-- Name: reports_by_ai_int8_tops; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_ai_int8_tops ON public.reports USING btree (ai_int8_tops, received_ns, id);


--
-- Name: reports_by_ai_tf32_tflops; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_ai_tf32_tflops ON public.reports USING btree (ai_tf32_tflops, received_ns, id);


--
-- Name: reports_by_all_core_fp_gflops; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_all_core_fp_gflops ON public.reports USING btree (all_core_fp_gflops, received_ns, id);


--
-- Name: reports_by_all_core_int_gops; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_all_core_int_gops ON public.reports USING btree (all_core_int_gops, received_ns, id);


--
-- Name: reports_by_copy_mib_s; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_copy_mib_s ON public.reports USING btree (copy_mib_s, received_ns, id);


--
-- Name: reports_by_gpu_device_copy_gb_s; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_gpu_device_copy_gb_s ON public.reports USING btree (gpu_device_copy_gb_s, received_ns, id);


--
-- Name: reports_by_gpu_download_gb_s; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_gpu_download_gb_s ON public.reports USING btree (gpu_download_gb_s, received_ns, id);


--
-- Name: reports_by_gpu_upload_gb_s; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_gpu_upload_gb_s ON public.reports USING btree (gpu_upload_gb_s, received_ns, id);


--
-- Name: reports_by_pointer_chase_ns; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_pointer_chase_ns ON public.reports USING btree (pointer_chase_ns, received_ns DESC, id DESC);


--
-- Name: reports_by_random_read_us; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_random_read_us ON public.reports USING btree (random_read_us, received_ns DESC, id DESC);


--
-- Name: reports_by_sequential_read_mib_s; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_sequential_read_mib_s ON public.reports USING btree (sequential_read_mib_s, received_ns, id);


--
-- Name: reports_by_sequential_write_mib_s; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_sequential_write_mib_s ON public.reports USING btree (sequential_write_mib_s, received_ns, id);


--
-- Name: reports_by_single_core_fp_gflops; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_single_core_fp_gflops ON public.reports USING btree (single_core_fp_gflops, received_ns, id);


--
-- Name: reports_by_sync_write_us; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_sync_write_us ON public.reports USING btree (sync_write_us, received_ns DESC, id DESC);


--
-- Name: reports_by_triad_mib_s; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_by_triad_mib_s ON public.reports USING btree (triad_mib_s, received_ns, id);


--
-- Name: reports_chip; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_chip ON public.reports USING btree (chip, received_ns, id);


--
-- Name: reports_distribution; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_distribution ON public.reports USING btree (distribution, received_ns, id);


--
-- Name: reports_host; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_host ON public.reports USING btree (host, received_ns, id);


--
-- Name: reports_received; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX reports_received ON public.reports USING btree (received_ns, id);


--
-- Name: webhook_outbox_due; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX webhook_outbox_due ON public.webhook_outbox USING btree (state, next_ns);


--
-- PostgreSQL database dump complete
--


